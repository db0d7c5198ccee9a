// The certificate import of the command channel with certificates the openssl tool makes: the
// file is used only when it is a regular file of the caller, the owner of the working folder the
// request proves (or the UI's user); a failure is told to the command line by its error, to the
// UI by its text alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "maintenance-cmds.h"
#include "reply_channel.h"
#include "request_from.h"
#include "sandbox.h"
#include "service-replies.h"
#include "test_support.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::service_test::RequestFrom;
using vesk::service_test::TestCaller;

constexpr int kImportFailed = -45;  // ERR_CERT_FAILED

const char kImported[] = "/opt/vesk/client_cert/device_cert.p12";

maintenance_reply import(const char* path, const char* password, const char* working_path) {
  IPCCfg cfg = IPC__CFG__INIT;
  cfg.certificate_path = const_cast<char*>(path);
  cfg.certificate_pass = const_cast<char*>(password);
  cfg.working_path = const_cast<char*>(working_path);
  IPCCommand cmd = IPC__COMMAND__INIT;
  cmd.command_cfg = &cfg;
  return service_cmd_import_cert(&cmd);
}

TEST(MaintenanceCommands, ImportCertTakesOnlyFilesTheCallerMayName) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/home/user");
    ASSERT_EQ(std::system("cd /home/user && openssl req -x509 -newkey ec -pkeyopt "
                          "ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -subj /CN=dev "
                          "-days 2 >/dev/null 2>&1 && openssl pkcs12 -export -inkey k.pem -in "
                          "c.pem -passout pass:pw -out dev.p12 && cp dev.p12 planted.p12 && "
                          "cp dev.p12 /etc/root.p12 && chown 4321 /home/user dev.p12 && "
                          "chown 999 planted.p12 && ln -s /etc/root.p12 link.p12"),
              0);
    ASSERT_EQ(::mkfifo("/home/user/fifo.p12", 0600), 0);
    ASSERT_EQ(::chown("/home/user/fifo.p12", 4321, 0), 0);
    const std::string failed = "Failed to import device certificate, please check logs";
    const std::string imported =
        std::string("Succeeded to import device certificate: ") + kImported;
    struct Case {
      const char* path;
      const char* password;
      bool imported;
    };
    const Case cases[] = {
        {"/home/user/planted.p12", "pw", false},  // another user's file
        {"/home/user/link.p12", "pw", false},     // a link is not followed
        {"/etc/root.p12", "pw", false},           // root's file is not this user's
        {"/home/user/fifo.p12", "pw", false},     // no wait for a writer
        {"/home/user/dev.p12", "wrong", false},  {"/home/user/missing.p12", "pw", false},
        {"/home/user/dev.p12", "pw", true},
    };
    // The same texts on both sockets; the command line's failure carries its error, the UI's
    // code 0 (the UI tells a failure by the text).
    for (const int source : {REPLY_SOURCE_CLI, REPLY_SOURCE_UI}) {
      SCOPED_TRACE(source == REPLY_SOURCE_UI ? "from the UI" : "from the command line");
      const int failure = source == REPLY_SOURCE_UI ? 0 : kImportFailed;
      {
        const TestCaller user = TestCaller::cli(4321);
        const RequestFrom request(source, 4321);
        for (const Case& c : cases) {
          SCOPED_TRACE(c.path);
          ::unlink(kImported);
          const maintenance_reply reply = import(c.path, c.password, "/home/user");
          EXPECT_EQ(reply.code, c.imported ? 0 : failure);
          EXPECT_EQ(reply.text, c.imported ? imported : failed);
          EXPECT_EQ(file_info(kImported).mode, c.imported ? 0400 : -1);
        }
      }
      {
        // Another user's folder, and so the file, is nobody's this caller could name.
        const TestCaller other = TestCaller::cli(4322);
        const RequestFrom request(source, 4322);
        ::unlink(kImported);
        maintenance_reply reply = import("/home/user/dev.p12", "pw", "/home/user");
        EXPECT_EQ(reply.code, failure);
        EXPECT_EQ(reply.text, failed);
        EXPECT_EQ(file_info(kImported).mode, -1);
        IPCCommand empty = IPC__COMMAND__INIT;
        reply = service_cmd_import_cert(&empty);
        EXPECT_EQ(reply.code, failure);
        EXPECT_EQ(reply.text, failed);
      }
    }

    // The UI says who its user is: root's file is root's to import.
    const TestCaller root_ui = TestCaller::ui(0);
    const RequestFrom request(REPLY_SOURCE_UI, 0);
    ::unlink(kImported);
    const maintenance_reply reply = import("/etc/root.p12", "pw", "");
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.text, imported);
  });
}

// Through the dispatcher on the command line's socket: the failure's error on the wire, and a
// sign-in that waits for the user keeps its link, as the UI's code-0 answer leaves it.
TEST(MaintenanceCommands, AFailedImportTellsTheCommandLineItsError) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    vesk::service_test::ReplyChannel channel;
    service_session_view view;
    view.is_authentication_pending = [] { return true; };
    service_set_session_view(view);
    const std::string link = "https://idp.vesk-service.test/sign-in";
    service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, link.c_str());

    IPCCommand cmd = IPC__COMMAND__INIT;
    cmd.command_id = IPC__COMMAND__ID__import_cert;
    EXPECT_EQ(channel.parse(&cmd), 0);
    std::optional<vesk::service_test::Reply> answer;
    while (auto reply = channel.next()) {
      if (reply->id == IPC__COMMAND__ID__Status) answer = reply;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, -kImportFailed);
    EXPECT_EQ(answer->payload, "Failed to import device certificate, please check logs");
    EXPECT_EQ(service_kept_texts_get().browser_url, link);
  });
}

}  // namespace
