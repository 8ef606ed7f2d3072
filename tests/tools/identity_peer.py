"""Peer side of the sign-in tests, with boto3 as the independent client of the user pool.

  identity_peer.py setup <endpoint>
      Creates a user pool with a password and refresh-token client and three users: a
      clinician (group "Clinician", an e-mail attribute), a client (group "Client") and a
      newcomer still on a temporary password. Prints the pool, client, users and passwords
      as JSON.
  identity_peer.py signin <endpoint> <client_id> <username> <password>
      Exits 0 when boto3 can sign in with that password, 1 when the pool refuses.
"""
import json
import sys

REGION = "us-east-1"


def client(endpoint):
    import boto3
    return boto3.client("cognito-idp", endpoint_url=endpoint, region_name=REGION,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


def setup(endpoint):
    idp = client(endpoint)
    pool_id = idp.create_user_pool(PoolName="kestrovia-accounts")["UserPool"]["Id"]
    client_id = idp.create_user_pool_client(
        UserPoolId=pool_id, ClientName="desktop",
        ExplicitAuthFlows=["ALLOW_USER_PASSWORD_AUTH", "ALLOW_REFRESH_TOKEN_AUTH"],
    )["UserPoolClient"]["ClientId"]
    users = {
        "clinician": ("dr_maple", "Clinician-pass-1!", "Clinician", "maple@clinic.example"),
        "client": ("brave_otter_0042", "Client-pass-1!", "Client", None),
    }
    for group in ("Clinician", "Client"):
        idp.create_group(UserPoolId=pool_id, GroupName=group)
    for name, password, group, email in users.values():
        attributes = [{"Name": "email", "Value": email}] if email else []
        idp.admin_create_user(UserPoolId=pool_id, Username=name, TemporaryPassword="Temp-pass-123!",
                              UserAttributes=attributes)
        idp.admin_set_user_password(UserPoolId=pool_id, Username=name, Password=password, Permanent=True)
        idp.admin_add_user_to_group(UserPoolId=pool_id, Username=name, GroupName=group)
    idp.admin_create_user(UserPoolId=pool_id, Username="new_heron_0007", TemporaryPassword="Temp-pass-123!")
    print(json.dumps({
        "region": REGION, "user_pool_id": pool_id, "client_id": client_id,
        "clinician": users["clinician"][0], "clinician_password": users["clinician"][1],
        "clinician_email": users["clinician"][3],
        "client": users["client"][0], "client_password": users["client"][1],
        "newcomer": "new_heron_0007", "newcomer_password": "Temp-pass-123!",
    }))


def signin(endpoint, client_id, username, password):
    try:
        client(endpoint).initiate_auth(ClientId=client_id, AuthFlow="USER_PASSWORD_AUTH",
                                       AuthParameters={"USERNAME": username, "PASSWORD": password})
    except Exception:
        sys.exit(1)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "setup":
        setup(sys.argv[2])
    elif command == "signin":
        signin(*sys.argv[2:6])
    else:
        sys.exit("unknown command " + command)
