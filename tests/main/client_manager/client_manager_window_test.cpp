// The client manager window offscreen, against moto_server's user pool and either the
// scripted recording stand-in of the client API or the local client API over the pool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../kestrovia/util/upload/peer_process.h"
#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/upload/http_client.h"
#include "main/client_manager_window.h"
#include "window_test_support.h"

namespace kestrovia::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::MotoUserPool;
using testing::PortPeer;
using testing::run_program;
using testing::tool_command;
using windowtest::BoxAnswerer;
using windowtest::SeenBox;
using windowtest::wait_until;

// tests/tools/client_api_peer.py: scripted answers, recorded requests.
class ScriptedApi : public PortPeer {
 public:
  ScriptedApi() : PortPeer(tool_command("client_api_peer.py")) {}

  // Throws where a fatal assertion would only leave this helper, so a test never goes on with an
  // answer that was not set.
  void answer(const std::string& path, long status, const std::string& body) const {
    aws::HttpRequest request;
    request.method = "PUT";
    request.url = base() + "/__answer" + path;
    request.body = json{{"status", status}, {"body", body}}.dump();
    if (aws::perform(request).status != 200) throw std::runtime_error("the stand-in refused an answer");
  }

  // The recorded requests for `path`, in order.
  std::vector<json> requests(const std::string& path) const {
    aws::HttpRequest request;
    request.url = base() + "/__requests";
    std::vector<json> out;
    for (const json& seen : json::parse(aws::perform(request).body)) {
      // The recorded path excludes the query string, so list requests match although they carry a
      // clinician parameter.
      if (seen["path"] == path) out.push_back(seen);
    }
    return out;
  }
};

// Builds a list answer from pairs given as name first, user name second. Starting from
// json::array() makes an empty input dump as "[]" and not as "null".
json records_json(const std::vector<std::pair<std::string, std::string>>& name_and_username) {
  json list = json::array();
  for (const auto& [name, username] : name_and_username) list.push_back({{"name", name}, {"username", username}});
  return list;
}

class ClientManagerWindowTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    windowtest::ensure_application();
    users_ = new MotoUserPool();
  }
  static void TearDownTestSuite() {
    delete users_;
    users_ = nullptr;
  }

 protected:
  // The record a sign-in of the pool's user `who` ("clinician", "client") builds.
  static UserCredentials signed_in(const std::string& who) {
    const json& pool = users_->pool();
    const std::string username = pool[who];
    const std::string password = pool[who + "_password"];
    // Each call signs in anew, so a test gets tokens of its own. Tests then overwrite single
    // entries of the returned map, such as "refresh_token", to break one part of an otherwise
    // valid sign-in.
    auto answer = identity::IdentityClient("us-east-1").initiate_password_auth(pool["client_id"], username, password);
    return {{"username", username},         {"password", password},
            {"region_name", "us-east-1"},    {"user_pool_id", pool["user_pool_id"]},
            {"app_client_ID", pool["client_id"]}, {"role", who},
            {"access_token", answer.tokens.access_token}, {"id_token", answer.tokens.id_token},
            {"refresh_token", answer.tokens.refresh_token}};
  }
  static UserCredentials signed_in_clinician() { return signed_in("clinician"); }

  static Environment environment_at(const std::string& base) {
    auto environment = std::make_shared<AppEnvironment>();
    environment->client_api = {base, base, base};
    return environment;
  }

  // A shown window whose construction calls have all been handled.
  static std::unique_ptr<ClientManagerWindow> open_window(const UserCredentials& credentials, const std::string& base) {
    // Construction already starts the first load, which may raise message boxes. The BoxAnswerer
    // therefore has to be set up before this function is called, as each test does.
    auto window = std::make_unique<ClientManagerWindow>(credentials, environment_at(base));
    window->show();
    // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a timeout the window is still returned.
    EXPECT_TRUE(wait_until(no_call_under_way)) << "the window's calls never ended";
    return window;
  }

  static QTableWidget* table(ClientManagerWindow& window) {
    return window.findChild<QTableWidget*>(QStringLiteral("licenseTableWidget"));
  }
  static QPushButton* add_button(ClientManagerWindow& window) {
    return window.findChild<QPushButton*>(QStringLiteral("addClientPushButton"));
  }
  // The button sits inside a cell widget in column 2, not in a table item. Gives null when the row
  // has no such widget, so look it up again after a reload and don't keep the pointer.
  static QPushButton* delete_button(ClientManagerWindow& window, int row) {
    QWidget* cell = table(window)->cellWidget(row, 2);
    return cell ? cell->findChild<QPushButton*>() : nullptr;
  }
  // A double click as the window system delivers it: press, release, press, double click, release.
  static void double_click_add(ClientManagerWindow& window) {
    QPushButton* button = add_button(window);
    // Sent to the native window at the button's centre, so Qt routes each event to the button as
    // it is at that moment. A button disabled by the first click must then ignore the second.
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, button->mapTo(&window, button->rect().center()));
  }
  // Takes "Add User +" being enabled as the sign of an idle window. This does not work for a user
  // without an e-mail address, for whom the button stays disabled; wait on no_call_under_way()
  // there.
  static bool idle(ClientManagerWindow& window) { return add_button(window)->isEnabled(); }
  // The fatal assertion leaves only this helper. After a timeout the calling test goes on and its
  // own checks fail as well.
  static void wait_idle(ClientManagerWindow& window) {
    ASSERT_TRUE(wait_until([&] { return idle(window); })) << "the window never became idle";
  }
  // The busy cursor is shown while a background call runs.
  static bool no_call_under_way() { return QApplication::overrideCursor() == nullptr; }
  static QString cell_text(ClientManagerWindow& window, int row, int column) {
    QTableWidgetItem* item = table(window)->item(row, column);
    return item ? item->text() : QStringLiteral("<none>");
  }
  static QString header_text(ClientManagerWindow& window, int column) {
    QTableWidgetItem* item = table(window)->horizontalHeaderItem(column);
    return item ? item->text() : QStringLiteral("<none>");
  }

  static MotoUserPool* users_;
};

MotoUserPool* ClientManagerWindowTest::users_ = nullptr;

TEST_F(ClientManagerWindowTest, LoadFillsTheTableAndEveryDeleteRemovesItsOwnRow) {
  ScriptedApi api;
  api.answer("/GetClinicianClients", 200,
             R"([{"name": "Client 001", "username": "brave_otter_0042", "extra": 1},
                 {"name": "Client 002", "username": "calm_vole_0001"},
                 {"username": "wise_kiwi_0420"}, {"name": "Client 004"}])");
  // Presses "&Yes" on the deletion question and names no button for other boxes. The ampersand is
  // Qt's mnemonic mark and belongs to the button text being matched.
  BoxAnswerer boxes([](const SeenBox& box) { return box.title == "Delete Client" ? QStringLiteral("&Yes") : QString(); });
  auto window = open_window(signed_in_clinician(), api.base());
  EXPECT_TRUE(boxes.seen().empty());

  EXPECT_EQ(window->windowTitle(), "Kestrovia Client Manager");
  // The two line edits still exist in the window and must be hidden. A missing one would make
  // findChild return null and crash the test here.
  EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("clientNameLineEdit"))->isVisible());
  EXPECT_FALSE(window->findChild<QWidget*>(QStringLiteral("clientEmailLineEdit"))->isVisible());
  QTableWidget* clients = table(*window);
  ASSERT_EQ(clients->rowCount(), 4);
  // Each text has three leading spaces, and a missing value leaves just those spaces.
  const char* expected[4][2] = {{"   Client 001", "   brave_otter_0042"}, {"   Client 002", "   calm_vole_0001"},
                                {"   ", "   wise_kiwi_0420"}, {"   Client 004", "   "}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 2; ++column) {
      EXPECT_EQ(cell_text(*window, row, column), expected[row][column]) << row << "," << column;
      const QFont font = clients->item(row, column)->font();
      EXPECT_EQ(font.family(), "Arial Rounded MT");
      EXPECT_EQ(font.pointSize(), 10);
    }
    EXPECT_EQ(clients->rowHeight(row), 40);
    QPushButton* button = delete_button(*window, row);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Delete");
    EXPECT_GE(button->minimumWidth(), 80);
    EXPECT_GE(button->minimumHeight(), 22);
    EXPECT_TRUE(button->styleSheet().contains("#dc3545"));
  }
  EXPECT_EQ(clients->columnWidth(0), 300);
  EXPECT_EQ(clients->columnWidth(1), 300);
  // These are the titles after a successful load. A window whose load failed shows "Client Name"
  // and "Email" in the first two columns.
  EXPECT_EQ(header_text(*window, 0), "Client ID");
  EXPECT_EQ(header_text(*window, 1), "Username");
  EXPECT_EQ(header_text(*window, 2), "Delete User");
  for (int column = 0; column < 2; ++column) {
    EXPECT_EQ(clients->horizontalHeaderItem(column)->textAlignment(), int(Qt::AlignLeft | Qt::AlignVCenter));
  }

  // The stand-in lists the same four rows after every reload, so row i keeps its client.
  const char* usernames[] = {"brave_otter_0042", "calm_vole_0001", "wise_kiwi_0420"};
  // Each button must act on its own row, also after a reload has filled the table again. A handler
  // bound to the last row would send the wrong user name on the first pass.
  for (int row = 0; row < 3; ++row) {
    const std::size_t boxes_before = boxes.seen().size();
    delete_button(*window, row)->click();
    wait_idle(*window);
    auto deletes = api.requests("/delete-client");
    ASSERT_EQ(deletes.size(), static_cast<std::size_t>(row + 1));
    EXPECT_EQ(json::parse(deletes.back()["body"].get<std::string>()), json({{"username", usernames[row]}}));
    // Two boxes per deletion: the question, then "Success".
    ASSERT_EQ(boxes.seen().size(), boxes_before + 2);
    EXPECT_EQ(boxes.seen().back().title, "Success");
    EXPECT_EQ(boxes.seen().back().text, QString("User %1 deleted successfully.").arg(usernames[row]));
  }
  // The row without a user name: nothing is sent.
  delete_button(*window, 3)->click();
  wait_idle(*window);
  // Still the three deletions from the loop: the empty user name is refused before a request goes
  // out, and the refusal appears as a failure box.
  EXPECT_EQ(api.requests("/delete-client").size(), 3u);
  ASSERT_FALSE(boxes.seen().empty());
  EXPECT_EQ(boxes.seen().back().title, "Deletion Failed");
  EXPECT_EQ(boxes.seen().back().text, "Client username not specified");
  EXPECT_EQ(boxes.seen().back().icon, QMessageBox::Critical);

  window->findChild<QPushButton*>(QStringLiteral("returnPushButton"))->click();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(ClientManagerWindowTest, FailedLoadsShowTheErrorBoxAndKeepWhatWasShown) {
  // In the third row 7 is not a record, so Client 001 is already in the table when the parse fails
  // and Client 003 never arrives: one row and an error. In the fourth the refresh itself fails, so
  // the scripted "[]" is never fetched.
  struct Case {
    long status;
    std::string body;
    bool good_refresh;
    int rows;
    std::string text;  // empty: any text
  } cases[] = {
      {403, R"({"message": "Forbidden"})", true, 0, "Not authorized"},
      {401, R"({"message":"Unauthorized"})", true, 0, R"(Failed to retrieve clients: {"message":"Unauthorized"})"},
      {200, R"([{"name": "Client 001", "username": "brave_otter_0042"}, 7, {"name": "Client 003"}])", true, 1, ""},
      {200, "[]", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedApi api;
    api.answer("/GetClinicianClients", c.status, c.body);
    UserCredentials credentials = signed_in_clinician();
    if (!c.good_refresh) credentials["refresh_token"] = "revoked-refresh-token";
    BoxAnswerer boxes;
    auto window = open_window(credentials, api.base());
    // Exactly one box also shows that the e-mail lookup succeeded, even with the revoked refresh
    // token, because a failed lookup raises a box of its own.
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Error");
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.seen()[0].buttons, QStringList{"OK"});
    if (!c.text.empty()) {
      EXPECT_EQ(boxes.seen()[0].text.toStdString(), c.text);
    } else {
      EXPECT_FALSE(boxes.seen()[0].text.isEmpty());
    }
    EXPECT_EQ(table(*window)->rowCount(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(cell_text(*window, 0, 0), "   Client 001");
    }
    EXPECT_EQ(header_text(*window, 0), "Client Name");
    EXPECT_EQ(header_text(*window, 1), "Email");
    EXPECT_EQ(header_text(*window, 2), "Delete User");
    EXPECT_EQ(api.requests("/GetClinicianClients").size(), c.good_refresh ? 1u : 0u);
  }
}

TEST_F(ClientManagerWindowTest, AddSendsTheNextNumberAndTheLatestRefreshedToken) {
  std::vector<std::pair<std::string, std::string>> thousand;
  // Fills in Client 001 to Client 999 without a gap, padded to three digits, so the next number is
  // 1000 and outgrows the padding.
  for (int i = 1; i <= 999; ++i) thousand.push_back({"Client " + std::string(i < 10 ? "00" : i < 100 ? "0" : "") +
                                                         std::to_string(i), "user_" + std::to_string(i)});
  // With 001 and 003 taken, the first case fills the gap with 002, which also gives the tag in
  // maple+client002. The scripted list stays the same after the creation, so the new account never
  // shows up in the table.
  struct Case {
    json rows;
    std::string name;
    std::string email;
    bool then_delete;
  } cases[] = {
      {records_json({{"Client 001", "a_b_0001"}, {"Client 003", "c_d_0003"}}), "Client 002",
       "maple+client002@clinic.example", true},
      {records_json(thousand), "Client 1000", "maple+client1000@clinic.example", false},
  };
  const QRegularExpression username_form(QStringLiteral("^[a-z]+_[a-z]+_[0-9]{4}$"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedApi api;
    api.answer("/GetClinicianClients", 200, c.rows.dump());
    const UserCredentials credentials = signed_in_clinician();
    BoxAnswerer boxes([](const SeenBox& box) { return box.title == "Delete Client" ? QStringLiteral("&Yes") : QString(); });
    auto window = open_window(credentials, api.base());

    // A double click and one more click before the answer: one account.
    double_click_add(*window);
    // The third attempt falls while the first creation is still under way. If the button were not
    // disabled at once, more than one request would be recorded below.
    add_button(*window)->click();
    EXPECT_FALSE(add_button(*window)->isEnabled());
    // The row buttons are locked as well, so a deletion cannot start in the middle of a creation.
    EXPECT_FALSE(delete_button(*window, 0)->isEnabled());
    wait_idle(*window);
    auto creates = api.requests("/create-client");
    ASSERT_EQ(creates.size(), 1u);
    auto lists = api.requests("/GetClinicianClients");
    ASSERT_EQ(lists.size(), 2u);  // the first load and the reload after the creation

    // ordered_json keeps the members as they were sent. Plain json sorts its keys, which would
    // make the order check below meaningless.
    const ordered_json body = ordered_json::parse(creates[0]["body"].get<std::string>());
    std::vector<std::string> members;
    for (const auto& member : body.items()) members.push_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"email", "username", "name", "password", "clinician"}));
    EXPECT_EQ(body["email"], c.email);
    EXPECT_EQ(body["name"], c.name);
    EXPECT_EQ(body["clinician"], users_->pool()["clinician"]);
    EXPECT_TRUE(username_form.match(QString::fromStdString(body["username"])).hasMatch()) << body["username"];
    EXPECT_EQ(body["password"].get<std::string>().size(), 8u);

    // Each load refreshes the token before listing, so the two list requests show which token was
    // current when. The creation falls between them and must carry the first token; the deletion
    // further down comes after the reload and must carry the second.
    const std::string first_refresh = lists[0]["headers"]["authorization"];
    const std::string second_refresh = lists[1]["headers"]["authorization"];
    EXPECT_NE(first_refresh, credentials.at("access_token"));
    EXPECT_EQ(creates[0]["headers"]["authorization"], first_refresh);
    EXPECT_NE(second_refresh, first_refresh);
    if (!c.then_delete) continue;

    delete_button(*window, 0)->click();
    wait_idle(*window);
    auto deletes = api.requests("/delete-client");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["headers"]["authorization"], second_refresh);
    EXPECT_EQ(boxes.seen().size(), 2u);  // the question and "Success"; the creation shows none
  }
}

TEST_F(ClientManagerWindowTest, RefusedCreationAndDeletionLeaveTheTable) {
  ScriptedApi api;
  api.answer("/GetClinicianClients", 200, records_json({{"Client 001", "brave_otter_0042"}}).dump());
  // Both refusals are scripted before the window opens, so the one window goes through a failed
  // creation and then a failed deletion.
  api.answer("/create-client", 400, R"({"error": "User already exists"})");
  api.answer("/delete-client", 404, "{}");
  BoxAnswerer boxes([](const SeenBox& box) { return box.title == "Delete Client" ? QStringLiteral("&Yes") : QString(); });
  auto window = open_window(signed_in_clinician(), api.base());

  add_button(*window)->click();
  wait_idle(*window);
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "Creation Failed");
  EXPECT_EQ(boxes.seen()[0].text, "User already exists");
  EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);

  delete_button(*window, 0)->click();
  wait_idle(*window);
  // One box from the creation, then the question and the failure from the deletion.
  ASSERT_EQ(boxes.seen().size(), 3u);
  EXPECT_EQ(boxes.seen()[2].title, "Deletion Failed");
  // The scripted body "{}" has no "error" member, so the text is made from the status.
  EXPECT_EQ(boxes.seen()[2].text, "404: Unknown error");
  EXPECT_EQ(api.requests("/GetClinicianClients").size(), 1u);  // neither reloaded
  EXPECT_EQ(table(*window)->rowCount(), 1);
}

TEST_F(ClientManagerWindowTest, DeletionAsksFirstAndReloadsAfterSuccess) {
  ScriptedApi api;
  api.answer("/GetClinicianClients", 200, records_json({{"Client 001", "brave_otter_0042"}}).dump());
  // Captured by reference below, so changing it between the clicks changes how the next question
  // is answered.
  QString answer = QStringLiteral("&No");
  std::size_t lists_while_success_shown = 0;
  BoxAnswerer boxes([&](const SeenBox& box) {
    // Runs while the "Success" box is still open, so the count is a snapshot of the list requests
    // made before the user closes it.
    if (box.title == "Success") lists_while_success_shown = api.requests("/GetClinicianClients").size();
    return box.title == "Delete Client" ? answer : QString();
  });
  auto window = open_window(signed_in_clinician(), api.base());

  delete_button(*window, 0)->click();
  wait_idle(*window);
  // Only the question was shown: answering "&No" ends the matter without a result box or a
  // request.
  ASSERT_EQ(boxes.seen().size(), 1u);
  // Refers into the recorded boxes, so it is read only before the next click adds more of them.
  const SeenBox& question = boxes.seen()[0];
  EXPECT_EQ(question.icon, QMessageBox::Question);
  EXPECT_TRUE(question.text.contains("Client 001")) << question.text.toStdString();
  EXPECT_TRUE(question.text.contains("brave_otter_0042")) << question.text.toStdString();
  EXPECT_EQ(question.buttons.size(), 2);
  // With "&No" as both default and escape button, pressing Enter or Escape without reading cannot
  // delete an account.
  EXPECT_EQ(question.default_button, "&No");
  EXPECT_EQ(question.escape_button, "&No");
  EXPECT_TRUE(api.requests("/delete-client").empty());

  answer = QStringLiteral("&Yes");
  delete_button(*window, 0)->click();
  wait_idle(*window);
  ASSERT_EQ(boxes.seen().size(), 3u);
  EXPECT_EQ(boxes.seen()[2].title, "Success");
  EXPECT_EQ(boxes.seen()[2].icon, QMessageBox::Information);
  EXPECT_EQ(boxes.seen()[2].text, "User brave_otter_0042 deleted successfully.");
  EXPECT_EQ(api.requests("/delete-client").size(), 1u);
  EXPECT_EQ(lists_while_success_shown, 1u);                     // not reloaded while the box was open
  EXPECT_EQ(api.requests("/GetClinicianClients").size(), 2u);  // reloaded once it was closed
}

TEST_F(ClientManagerWindowTest, WithoutTheClinicianEmailAddNeverBecomesEnabled) {
  // The first case fails the refresh and the lookup, giving 1 + 1 = 2 boxes. The second has
  // working tokens but an account without an e-mail address, giving 0 + 1 = 1 box and a list that
  // loads normally.
  struct Case {
    std::string who;
    bool good_tokens;
    std::size_t boxes_before_email;  // the refresh's "Error" box when the tokens are bad
    std::string reason;              // in the e-mail box
  } cases[] = {
      {"clinician", false, 1, "Could not read your e-mail address, so no client can be added: "},
      // The pool's client account has no e-mail attribute.
      {"client", true, 0,
       "Could not read your e-mail address, so no client can be added: your account has no usable e-mail address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    ScriptedApi api;
    api.answer("/GetClinicianClients", 200, records_json({{"Client 001", "brave_otter_0042"}}).dump());
    UserCredentials credentials = signed_in(c.who);
    if (!c.good_tokens) {
      // Both tokens have to be bad. With only the refresh token revoked, the lookup still succeeds
      // through the sign-in token and "Add User +" becomes enabled.
      credentials["access_token"] = "not-a-token";
      credentials["refresh_token"] = "revoked-refresh-token";
    }
    BoxAnswerer boxes([](const SeenBox& box) { return box.title == "Delete Client" ? QStringLiteral("&Yes") : QString(); });
    auto window = open_window(credentials, api.base());
    ASSERT_EQ(boxes.seen().size(), c.boxes_before_email + 1);
    EXPECT_EQ(boxes.seen().back().title, "Error");
    // Compares the beginning only, because in the first case the reason that follows the colon is
    // left open.
    EXPECT_TRUE(boxes.seen().back().text.startsWith(QString::fromStdString(c.reason)))
        << boxes.seen().back().text.toStdString();
    EXPECT_FALSE(add_button(*window)->isEnabled());
    // Qt ignores click() on a disabled button, so no background call may start and the busy cursor
    // must stay away.
    add_button(*window)->click();
    EXPECT_TRUE(no_call_under_way());

    // A deletion and its reload enable the row buttons again, never "Add User +".
    if (c.good_tokens) {
      ASSERT_NE(delete_button(*window, 0), nullptr);
      EXPECT_TRUE(delete_button(*window, 0)->isEnabled());
      delete_button(*window, 0)->click();
      // wait_idle() would time out here because "Add User +" never becomes enabled. The second
      // list request marks the reload, and the missing busy cursor shows that its answer has been
      // handled.
      ASSERT_TRUE(wait_until([&] { return api.requests("/GetClinicianClients").size() == 2 && no_call_under_way(); }));
      EXPECT_EQ(boxes.seen().back().title, "Success");
      ASSERT_NE(delete_button(*window, 0), nullptr);
      EXPECT_TRUE(delete_button(*window, 0)->isEnabled());
      EXPECT_FALSE(add_button(*window)->isEnabled());
    }
    EXPECT_TRUE(api.requests("/create-client").empty());
  }
}

TEST_F(ClientManagerWindowTest, AFailedRefreshKeepsTheSignInToken) {
  ScriptedApi api;
  UserCredentials credentials = signed_in_clinician();
  // Only the refresh token is replaced; the access token from the sign-in stays valid.
  credentials["refresh_token"] = "revoked-refresh-token";
  BoxAnswerer boxes;
  auto window = open_window(credentials, api.base());
  ASSERT_EQ(boxes.seen().size(), 1u);  // the refresh only: the e-mail came with the sign-in token
  add_button(*window)->click();
  wait_idle(*window);
  auto creates = api.requests("/create-client");
  ASSERT_EQ(creates.size(), 1u);
  // The failed refresh must not clear or replace the token already held, so the creation goes out
  // with the one from the sign-in.
  EXPECT_EQ(creates[0]["headers"]["authorization"], credentials.at("access_token"));
  // The list was never loaded, so the table is empty and numbering starts at 1.
  EXPECT_EQ(json::parse(creates[0]["body"].get<std::string>())["name"], "Client 001");
}

// The whole round against the local client API over the user pool.
TEST_F(ClientManagerWindowTest, AccountsAreCreatedAndDeletedInTheUserPool) {
  const json& pool = users_->pool();
  // This peer works on the real pool instead of recording requests, so it needs the pool's
  // endpoint and id, and what it creates can be read back from the pool afterwards.
  PortPeer api(tool_command("client_api_pool_peer.py",
                            {"--endpoint", users_->endpoint(), "--user-pool-id", pool["user_pool_id"]}));
  BoxAnswerer boxes([](const SeenBox& box) { return box.title == "Delete Client" ? QStringLiteral("&Yes") : QString(); });
  auto window = open_window(signed_in_clinician(), api.base());
  EXPECT_TRUE(boxes.seen().empty());
  // The pool's own client account must not appear: the list starts out empty for this clinician.
  EXPECT_EQ(table(*window)->rowCount(), 0);

  // The double click must give one account and the later single click a second one, two rows in
  // all. The second gets 002 only because the reload after the first creation has put 001 into the
  // table before the next click.
  double_click_add(*window);
  wait_idle(*window);
  add_button(*window)->click();
  wait_idle(*window);
  ASSERT_EQ(table(*window)->rowCount(), 2);
  EXPECT_EQ(cell_text(*window, 0, 0), "   Client 001");
  EXPECT_EQ(cell_text(*window, 1, 0), "   Client 002");
  // Trimming removes the cell's three-space indent, so the text can serve as a key into the pool's
  // users.
  const std::string first = cell_text(*window, 0, 1).trimmed().toStdString();

  // What the pool holds: two clients of this clinician with temporary passwords.
  auto listed = run_program({"python3", "-c", R"(
import boto3, json, sys
idp = boto3.client("cognito-idp", endpoint_url=sys.argv[1], region_name="us-east-1",
                   aws_access_key_id="testing", aws_secret_access_key="testing")
users = idp.list_users_in_group(UserPoolId=sys.argv[2], GroupName="Client")["Users"]
print(json.dumps({u["Username"]: [u["UserStatus"], {a["Name"]: a["Value"] for a in u["Attributes"]}] for u in users}))
)", users_->endpoint(), pool["user_pool_id"]});
  ASSERT_EQ(listed.status, 0);
  const json users = json::parse(listed.out);
  ASSERT_TRUE(users.contains(first)) << users.dump();
  // The status Cognito gives an account created by an administrator until its user replaces the
  // temporary password.
  EXPECT_EQ(users[first][0], "FORCE_CHANGE_PASSWORD");
  EXPECT_EQ(users[first][1]["email"], "maple+client001@clinic.example");
  EXPECT_EQ(users[first][1]["name"], "Client 001");
  EXPECT_EQ(users[first][1]["custom:clinician"], pool["clinician"]);

  delete_button(*window, 0)->click();
  wait_idle(*window);
  // Creations show no box when they succeed, so the two seen here are the deletion's question and
  // its "Success". If the count is wrong, the text of the last box is printed as a hint.
  ASSERT_EQ(boxes.seen().size(), 2u) << boxes.seen().back().text.toStdString();
  EXPECT_EQ(boxes.seen()[1].title, "Success");
  ASSERT_EQ(table(*window)->rowCount(), 1);
  // The remaining client keeps its number after the other is gone; accounts are not renumbered.
  EXPECT_EQ(cell_text(*window, 0, 0), "   Client 002");
}

}  // namespace
}  // namespace kestrovia::app
