"""Peer side of the upload tests, with boto3/botocore as the independent client.

  aws_peer.py setup <endpoint> <username> <password>
      Creates a user pool with a password-sign-in client and a confirmed user, an identity
      pool trusting it and a bucket; prints them as JSON.
  aws_peer.py objects <endpoint> <bucket>
      Prints {key: sha256 of the object's bytes} of every object in the bucket.
  aws_peer.py sign
      Reads {url, region, access_key, secret_key, token, timestamp, body_hex} from standard
      input and prints the Authorization header that botocore's S3 signer gives the PUT.
"""
import datetime
import hashlib
import json
import sys

REGION = "us-east-1"


def client(service, endpoint):
    import boto3
    return boto3.client(service, endpoint_url=endpoint, region_name=REGION,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def setup(endpoint, username, password):
    idp = client("cognito-idp", endpoint)
    pool_id = idp.create_user_pool(PoolName="kestrovia-test")["UserPool"]["Id"]
    client_id = idp.create_user_pool_client(
        UserPoolId=pool_id, ClientName="desktop",
        ExplicitAuthFlows=["ALLOW_USER_PASSWORD_AUTH", "ALLOW_REFRESH_TOKEN_AUTH"],
    )["UserPoolClient"]["ClientId"]
    idp.admin_create_user(UserPoolId=pool_id, Username=username, TemporaryPassword="Temp-pass-123!")
    idp.admin_set_user_password(UserPoolId=pool_id, Username=username, Password=password, Permanent=True)
    provider = "cognito-idp.%s.amazonaws.com/%s" % (REGION, pool_id)
    identity = client("cognito-identity", endpoint)
    identity_pool_id = identity.create_identity_pool(
        IdentityPoolName="kestrovia_test", AllowUnauthenticatedIdentities=False,
        CognitoIdentityProviders=[{"ProviderName": provider, "ClientId": client_id}],
    )["IdentityPoolId"]
    bucket = "kestrovia-test-uploads"
    client("s3", endpoint).create_bucket(Bucket=bucket)
    print(json.dumps({"region": REGION, "user_pool_id": pool_id, "client_id": client_id,
                      "login_provider": provider, "identity_pool_id": identity_pool_id,
                      "bucket": bucket}))


def objects(endpoint, bucket):
    s3 = client("s3", endpoint)
    out = {}
    for item in s3.list_objects_v2(Bucket=bucket).get("Contents", []):
        body = s3.get_object(Bucket=bucket, Key=item["Key"])["Body"].read()
        out[item["Key"]] = hashlib.sha256(body).hexdigest()
    print(json.dumps(out))


def sign():
    import botocore.auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    req = json.load(sys.stdin)
    when = datetime.datetime.strptime(req["timestamp"], "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    botocore.auth.get_current_datetime = lambda *a, **k: when
    creds = Credentials(req["access_key"], req["secret_key"], req["token"] or None)
    request = AWSRequest(method="PUT", url=req["url"], data=bytes.fromhex(req["body_hex"]))
    botocore.auth.S3SigV4Auth(creds, "s3", req["region"]).add_auth(request)
    print(request.headers["Authorization"])


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "setup":
        setup(*sys.argv[2:5])
    elif command == "objects":
        objects(*sys.argv[2:4])
    elif command == "sign":
        sign()
    else:
        sys.exit("unknown command " + command)
