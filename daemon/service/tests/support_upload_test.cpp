// Uploads of support bundles in the sandbox: the upload URL rule, the command channel's Support
// and support_archive with their throttle and documents (a failed upload told to the command
// line by its error, to the UI by its text), and the web console's page with its period. The
// transfer is a recorder standing in for the client library's upload.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "maintenance-cmds.h"
#include "request_from.h"
#include "sandbox.h"
#include "service-session.h"
#include "support-bundle.h"
#include "support-upload.h"
#include "test_support.h"
#include "vesk-chunked-buf.h"
#include "vesk-http-server.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::service_test::RequestFrom;
using vesk::service_test::TestCaller;
using vesk::test::read_file;
using vesk::test::write_file;

// In a support_archive reply the same error also stands in the document with its sign turned, so a
// reply code of -20 goes with a document code of 20.
constexpr int kUploadFailed = -20;  // ERR_WRITE_TO_REMOTE

// One call of the recorder. The content is read during the call, because the file at path may be
// gone by the time the test looks.
struct Upload {
  std::string path;
  uint32_t reference_id;
  std::string url;
  std::string content;
};

// A maintenance answer with the part that waits run here, as the support lane runs it.
maintenance_reply settled(const maintenance_reply& reply) {
  // A reply without finish is already final, as refusals are. Otherwise finish gives the real code
  // and text, and the test reads those instead of the provisional reply.
  return reply.finish ? reply.finish() : reply;
}

// Guards the record and the hold flag: in the web console test the recorder runs on another thread
// than the test that counts and releases it.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Upload> g_uploads;
bool g_hold = false;  // uploads wait while set
// What the recorder returns: 0 counts as sent, the 1 that tests set here as a failed transfer.
int g_result = 0;

// Stands in for the transfer. The call is recorded before the wait, so a test can count an upload
// that is still held, and the wait gives up the mutex so that upload_count() can take it
// meanwhile.
int record_upload(const char* path, uint32_t reference_id, const char* url) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_uploads.push_back({path, reference_id, url, read_file(path)});
  g_changed.notify_all();
  g_changed.wait(lock, [] { return !g_hold; });
  return g_result;
}

size_t upload_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_uploads.size();
}

// The URL goes into the JSON as it is, without escaping, so it must hold no quote or backslash. An
// override of 1 lets an unusable URL fall back to the built-in one; with 0 it leaves no URL at
// all.
void write_regional(const std::string& logs_url, int override_value) {
  write_file("/opt/vesk/vesk_regional.cfg",
             "{\"multi_region_client_logs_upload_url\":\"" + logs_url +
                 "\",\"multi_region_is_enabled_override\":" + std::to_string(override_value) + "}");
}

std::string upload_url() {
  // Starts as "x" so that a refusal has to empty the buffer: one left untouched would not compare
  // equal to "".
  char url[kLogsUploadUrlSize] = "x";
  get_logs_upload_url(url, sizeof(url));
  return url;
}

TEST(SupportUpload, UploadUrlFollowsTheRegionalConfiguration) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    const std::string fallback = "https://client-logs.vesk-service.test";
    EXPECT_EQ(upload_url(), fallback);  // no regional file
    struct Case {
      const char* url;
      int override_value;
      std::string expected;
    };
    // A URL is taken as it stands or not at all: the same host passes without a path and is
    // refused with one, and a host whose first label is not client-logs is refused too. The
    // refused path appears with both overrides to show "" against the fallback.
    const Case cases[] = {
        {"https://client-logs.us1.vesk-service.test", 0,
         "https://client-logs.us1.vesk-service.test"},
        {"https://client-logs.us1.vesk-service.test/path", 0, ""},
        {"https://client-logs.us1.vesk-service.test/path", 1, fallback},
        {"https://update.us1.vesk-service.test", 0, ""},
        {"", 0, ""},
        {"", 1, fallback},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.url << " override " << c.override_value);
      write_regional(c.url, c.override_value);
      EXPECT_EQ(upload_url(), c.expected);
    }
    // The last case left the fallback in force, and its 37 characters do not fit in 16 bytes. The
    // answer is then an empty string, not a URL cut short, which could name another host.
    char small[16] = "x";
    get_logs_upload_url(small, sizeof(small));
    EXPECT_STREQ(small, "");
  });
}

// The command only borrows payload and cfg, which must outlive it. The cast is there because the
// generated struct has a plain char*; payloads here are often literals, so nothing may write to
// them or free them.
IPCCommand command(const char* payload, IPCCfg* cfg = nullptr) {
  IPCCommand cmd = IPC__COMMAND__INIT;
  cmd.command_payload = const_cast<char*>(payload);
  cmd.command_cfg = cfg;
  return cmd;
}

TEST(SupportUpload, SupportCommandUploadsBundlesOncePerPeriod) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    // Time for the throttle moves only through advance(), which lets the test step to either side
    // of the five minutes without waiting.
    vesk::test::ManualClock clock;
    support_set_log_uploader(record_upload);
    make_dirs("/opt/vesk");
    make_dirs("/home/user/support");
    write_file("/home/user/support/1700000000.tar", "bundle bytes");
    write_file("/etc/not-a-bundle", "secret");
    // The link has a proper bundle name and lies in the right folder, so only its file type tells
    // it from a bundle.
    ASSERT_EQ(::symlink("/etc/not-a-bundle", "/home/user/support/1700000001.tar"), 0);

    // These two are regular files with good names as well. The first fails on its owner alone, the
    // second on its link count, which the ln below raises to two.
    write_file("/home/user/support/1700000002.tar", "planted");
    write_file("/home/user/support/1700000003.tar", "linked");
    ASSERT_EQ(std::system("chown 999 /home/user/support/1700000002.tar && "
                          "ln /home/user/support/1700000003.tar /home/user/1700000003.tar"),
              0);

    // A caller of that socket, the folder's owner; the lane answers in the request's context.
    auto support_from = [](int source, IPCCommand* cmd) {
      // Both objects have to live until settled() has returned, since the finishing part runs
      // under the same caller and request source as the command.
      const TestCaller caller = TestCaller::cli(0);
      const RequestFrom request(source, 0);
      return settled(service_cmd_support(cmd));
    };
    auto support = [&support_from](IPCCommand* cmd) { return support_from(REPLY_SOURCE_CLI, cmd); };
    IPCCommand none = command(nullptr);
    maintenance_reply answer = support(&none);
    EXPECT_EQ(answer.code, -14);
    EXPECT_EQ(answer.text, "No support file to upload");
    answer = support_from(REPLY_SOURCE_UI, &none);
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.text, "No support file to upload");
    // Anything but a regular file of the bundle form and the folder's owner, with one link, is
    // refused without an upload: an error for the command line, the text alone for the UI.
    for (const char* refused :
         {"/etc/not-a-bundle", "/home/user/support/1700000001.tar", "/home/user/support/x.tar",
          "/home/user/support/../1.tar", "support/1700000000.tar", "/home/user/support/9.tar",
          "/home/user/support/1700000002.tar", "/home/user/support/1700000003.tar"}) {
      // Each path breaks a rule of its own: one lies outside a support folder, one goes through
      // "..", 9.tar does not exist, and support/1700000000.tar is relative although the bundle it
      // seems to name is there and valid.
      SCOPED_TRACE(refused);
      IPCCommand cmd = command(refused);
      const std::string text =
          std::string("Can't upload logs. Send this file to your IT: ") + refused;
      answer = support(&cmd);
      EXPECT_EQ(answer.code, kUploadFailed);
      EXPECT_EQ(answer.text, text);
      answer = support_from(REPLY_SOURCE_UI, &cmd);
      EXPECT_EQ(answer.code, 0);
      EXPECT_EQ(answer.text, text);
    }
    {
      // Another user's folder is nobody's this caller could name.
      const TestCaller other = TestCaller::cli(4322);
      // The bundle itself is good, so the caller alone is the reason for the refusal. Its code is
      // read without settled(): it is in the reply at once, before any deferred part.
      IPCCommand foreign = command("/home/user/support/1700000000.tar");
      EXPECT_EQ(service_cmd_support(&foreign).code, -84);
      EXPECT_EQ(upload_count(), 0u);
    }

    IPCCommand cmd = command("/home/user/support/1700000000.tar");
    // The clock has not moved since the refusals above, and still this upload goes through: a
    // refused path does not start the five-minute period.
    maintenance_reply first = support(&cmd);
    ASSERT_EQ(upload_count(), 1u);
    // A copy, because later uploads grow the vector and may move its elements.
    const Upload up = g_uploads[0];
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.text, "Logs uploaded. Reference ID: " + std::to_string(up.reference_id) + ".");
    EXPECT_LT(up.reference_id, kReferenceIdLimit);
    EXPECT_EQ(up.content, "bundle bytes");
    EXPECT_EQ(up.url, "https://client-logs.vesk-service.test");
    // The transfer read a private copy with the bundle's name, which is gone afterwards.
    EXPECT_EQ(up.path.rfind("/opt/vesk/.upload-", 0), 0u) << up.path;
    // "/1700000000.tar" is 15 characters: the slash, ten digits and ".tar".
    EXPECT_EQ(up.path.substr(up.path.size() - 15), "/1700000000.tar");
    EXPECT_NE(::access(up.path.c_str(), F_OK), 0);

    // One second short of the period, the answer repeats the first upload's ID with code 0 and no
    // transfer is made. At 299 + 1 = 300 seconds the next one goes out, so the period ends at
    // exactly 300.
    clock.advance(std::chrono::seconds(299));
    answer = support(&cmd);
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.text, "Logs uploaded. ID: " + std::to_string(up.reference_id) +
                               ". Wait at least 5 min to upload again.");
    EXPECT_EQ(upload_count(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(support(&cmd).text.rfind("Logs uploaded. Reference ID: ", 0), 0u);
    EXPECT_EQ(upload_count(), 2u);

    // A transfer that fails: the same text on both sockets, the error for the command line.
    clock.advance(std::chrono::seconds(300));
    g_result = 1;
    const std::string failed =
        "Can't upload logs. Send this file to your IT: /home/user/support/1700000000.tar";
    answer = support(&cmd);
    EXPECT_EQ(answer.code, kUploadFailed);
    EXPECT_EQ(answer.text, failed);
    // The clock stands still between the two failing attempts, yet both reach the transfer and the
    // count goes from 2 to 4. A failure is not answered with the text that asks the user to wait.
    answer = support_from(REPLY_SOURCE_UI, &cmd);
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.text, failed);
    EXPECT_EQ(upload_count(), 4u);
    g_result = 0;
  });
}

// The document of a support_archive reply, parsed.
struct Archive {
  // The defaults -1 and false are not what a successful reply holds, so a document that did not
  // parse cannot pass for one.
  int code = -1;
  bool success = false;
  std::string path;
  // A double holds every uint32_t exactly, while cJSON's valueint stops at INT_MAX.
  double reference_id = -1;
  std::string message;
};

// The strings belong to the parsed tree and are copied before root frees it. Text that is not JSON
// fails the expectation and gives back the defaults.
Archive parse(const maintenance_reply& reply) {
  Archive a;
  vesk::cjson_ptr root(cJSON_Parse(reply.text.c_str()));
  EXPECT_TRUE(root) << reply.text;
  if (!root) return a;
  EXPECT_STREQ(cJSON_GetObjectItem(root.get(), "type")->valuestring, "support_archive");
  a.code = cJSON_GetObjectItem(root.get(), "code")->valueint;
  a.success = cJSON_IsTrue(cJSON_GetObjectItem(root.get(), "success"));
  a.path = cJSON_GetObjectItem(root.get(), "path")->valuestring;
  a.reference_id = cJSON_GetObjectItem(root.get(), "referenceId")->valuedouble;
  a.message = cJSON_GetObjectItem(root.get(), "message")->valuestring;
  return a;
}

TEST(SupportUpload, SupportArchiveAnswersItsDocument) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    vesk::test::ManualClock clock;
    const TestCaller caller = TestCaller::ui(0);
    support_set_log_uploader(record_upload);
    vesk_support_set_tool_path("/nonexistent");  // no tools: the archive step fails too
    make_dirs("/opt/vesk");
    make_dirs("/home/user");

    // Without a configuration there is no working path, and so no folder for a bundle. The reply
    // has -14 and its document 14.
    IPCCommand no_cfg = command(nullptr);
    maintenance_reply missing = settled(service_cmd_support_archive(&no_cfg));
    EXPECT_EQ(missing.code, -14);
    Archive a = parse(missing);
    EXPECT_EQ(a.code, 14);
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.message, "Can't find the logs folder. Contact your IT team or admin.");

    IPCCfg cfg = IPC__CFG__INIT;
    cfg.working_path = const_cast<char*>("/home/user");
    IPCCommand cmd = command(nullptr, &cfg);
    maintenance_reply failed = settled(service_cmd_support_archive(&cmd));
    EXPECT_EQ(failed.code, -7);
    EXPECT_EQ(parse(failed).message, "Can't create the log file.");

    // One bundle a minute at most.
    maintenance_reply throttled = settled(service_cmd_support_archive(&cmd));
    EXPECT_EQ(throttled.code, -16);
    EXPECT_EQ(parse(throttled).message,
              "A support bundle was made a moment ago. Wait a minute and try again.");
    clock.advance(std::chrono::seconds(60));

    vesk_support_set_tool_path("/usr/sbin:/usr/bin:/sbin:/bin");
    vesk_support_set_tool_limit_ms(2000);
    maintenance_reply made = settled(service_cmd_support_archive(&cmd));
    EXPECT_EQ(made.code, 0);
    a = parse(made);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.path.rfind("/home/user/support/", 0), 0u) << a.path;
    // No upload was asked for: the ID stays 0, the message is empty and the recorder is not
    // called.
    EXPECT_EQ(a.reference_id, 0);
    EXPECT_EQ(a.message, "");
    EXPECT_EQ(upload_count(), 0u);

    clock.advance(std::chrono::seconds(60));
    // In protobuf-c an optional scalar counts as present only when its has_ flag is set, so the
    // value needs both lines.
    cfg.has_support_upload = true;
    cfg.support_upload = true;
    a = parse(settled(service_cmd_support_archive(&cmd)));
    ASSERT_EQ(upload_count(), 1u);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.reference_id, g_uploads[0].reference_id);
    EXPECT_EQ(a.message,
              "Logs uploaded. Reference ID: " + std::to_string(g_uploads[0].reference_id) + ".");

    // An upload that fails: a bundle without success, code 0 for the UI (which reads success),
    // its error for the command line.
    g_result = 1;
    for (const int source : {REPLY_SOURCE_UI, REPLY_SOURCE_CLI}) {
      SCOPED_TRACE(source == REPLY_SOURCE_UI ? "from the UI" : "from the command line");
      // Long enough for both limits, the minute between bundles and the five minutes between
      // uploads. With less, the second round could meet a throttle instead of the failing
      // transfer.
      clock.advance(std::chrono::seconds(300));
      const RequestFrom request(source, 0);
      maintenance_reply unsent = settled(service_cmd_support_archive(&cmd));
      // The UI gets 0 in the reply and 0 in the document, and learns of the failure from success
      // alone. The command line gets -20 and 20.
      const int code = source == REPLY_SOURCE_UI ? 0 : kUploadFailed;
      EXPECT_EQ(unsent.code, code);
      a = parse(unsent);
      EXPECT_EQ(a.code, -code);
      EXPECT_FALSE(a.success);
      EXPECT_EQ(a.path.rfind("/home/user/support/", 0), 0u) << a.path;
      EXPECT_EQ(a.message.rfind("Can't upload logs. Send this file to your IT: " + a.path, 0), 0u)
          << a.message;
    }
    g_result = 0;

    // Another user's folder gets no bundle, and nothing is made there.
    clock.advance(std::chrono::seconds(60));
    // The minute has passed, so the refusal comes from the caller, who does not own the folder,
    // and not from the throttle. Earlier bundles are still there, which is why the listing is
    // compared before and after instead of expected empty.
    const TestCaller other = TestCaller::ui(4321);
    std::string listing;
    vesk::test::run_command("ls -A /home/user/support", &listing);
    maintenance_reply foreign = settled(service_cmd_support_archive(&cmd));
    EXPECT_EQ(foreign.code, -84);
    EXPECT_EQ(parse(foreign).message, kFolderRefusedText);
    std::string after;
    vesk::test::run_command("ls -A /home/user/support", &after);
    EXPECT_EQ(after, listing);
  });
}

std::string page(const char* path = "/uploadlogs") {
  vesk::http::Request req;
  req.path = path;
  vesk::http::Response res;
  handle_log_upload_request(nullptr, req, res);
  // The response body is a chained buffer, so the string is sized from its length first and then
  // filled from offset 0.
  std::string body(res.body->length, '\0');
  buf_chain_read_at(res.body.get(), body.data(), body.size(), 0);
  return body;
}

TEST(SupportUpload, WebConsolePageStartsOneUploadPerPeriod) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    vesk::test::ManualClock clock;
    support_set_log_uploader(record_upload);
    vesk_support_set_tool_path("/usr/sbin:/usr/bin:/sbin:/bin");
    vesk_support_set_tool_limit_ms(2000);
    make_dirs("/opt/vesk");
    {
      // Set before the first request, so that the transfer it starts stays open while the page is
      // asked again.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_hold = true;
    }
    const std::string first = page();
    ASSERT_EQ(first.rfind("Logs upload, reference ID [", 0), 0u) << first;
    ASSERT_NE(first.find("] started"), std::string::npos) << first;
    // The text before the ID, up to and with "[", is 27 characters long. With "[4711]" the bracket
    // closes at 31, and 31 - 27 gives the four digits.
    const std::string id = first.substr(27, first.find(']') - 27);
    // The page answers while the work goes on in the background, so the transfer has to be waited
    // for before its record is read.
    ASSERT_TRUE(vesk::test::eventually([] { return upload_count() == 1; }));
    EXPECT_EQ(g_uploads[0].reference_id, static_cast<uint32_t>(std::stoul(id)));
    EXPECT_EQ(g_uploads[0].path.rfind("/opt/vesk/support/", 0), 0u);

    // While it runs, within the period and after it.
    EXPECT_EQ(page(), "Your logs were already uploaded, reference ID [" + id +
                          "] (please wait at least 5 minutes to upload again)");
    // Past the period a new upload would be due, but the held one is still running: the page
    // reports it under the same ID and starts no second.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(page(), "Logs upload, reference ID [" + id + "] is in progress");
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_hold = false;
      g_changed.notify_all();
    }
    // Must come after the release above, since joining a held transfer would never end. Only after
    // the join is the count final.
    log_upload_join();
    EXPECT_EQ(upload_count(), 1u);

    // A regional URL that is refused leaves nothing to upload to: the next period's upload is
    // started and skipped.
    write_regional("https://client-logs.us1.vesk-service.test/bad", 0);
    // Made before the request, so it catches what the background upload logs. The line is looked
    // for after the join, once that work is done.
    vesk::test::LogCapture log;
    const std::string second = page();
    EXPECT_NE(second.find("] started"), std::string::npos) << second;
    EXPECT_NE(second, first);
    log_upload_join();
    EXPECT_EQ(upload_count(), 1u);
    EXPECT_TRUE(log.contains("service url is empty"));
  });
}

}  // namespace
