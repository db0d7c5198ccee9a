/*
 * Checks maintenance requests on the service thread and builds their answers as maintenance_reply
 * values. A command with slow work puts it in the reply's finish function, with a busy answer as
 * the reply's own code and text; service_maintenance_reply then hands finish to the support lane
 * or, if the lane does not take it, sends the busy answer. The certificate import has no finish
 * and is done by the time it returns. Folders and files named by a request are opened through the
 * caller-path functions before they are used, and an open folder is carried into the lane's work.
 */
#include "maintenance-cmds.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "ScopeGuard.h"
#include "answer-later.h"
#include "caller-path.h"
#include "client-cfg.h"
#include "device-cert.h"
#include "ipc-cmd.h"
#include "platform/posix/vesk_os_thread.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-session.h"
#include "support-bundle.h"
#include "support-upload.h"
#include "vesk-errors.h"
#include "vesk-unique.h"

namespace {

// Support bundles take a while and some room: one every minute at most.
constexpr uint64_t kArchiveIntervalMs = 60000;
uint64_t g_last_archive_ms = 0;  // service thread only
// Tells "none made yet" from a bundle made at time 0. Without it a first request at monotonic time
// 30000 would compute 30000 - 0 < 60000 and be refused.
bool g_archived = false;         // service thread only

// told_by_text stays false, so the UI gets this code as well, not 0.
maintenance_reply folder_refused() {
  return maintenance_reply{kFolderRefusedCode, kFolderRefusedText};
}

// The code of an import or an upload that failed. The UI tells a failure by its text and takes
// code 0 for it, as it always has; a command-line run is told the error as well, and ends with
// it as its exit status.
int failure_code(vesk_err error) { return service_reply_to_command_line() ? -error : 0; }

maintenance_reply failed(vesk_err error, std::string text) {
  // failure_code reads the thread's reply context, so this has to run while the request's context
  // is set, on the lane as well as on the service thread.
  maintenance_reply reply{failure_code(error), std::move(text)};
  reply.told_by_text = true;
  return reply;
}

}  // namespace

// Goes through here twice when there is slow work: first on the service thread with finish set,
// then on the lane with the reply that finish returned. When the lane declines, control falls
// through and the code and text already in the reply are sent.
void service_maintenance_reply(maintenance_reply reply) {
  if (reply.finish) {
    std::function<maintenance_reply()> finish = std::move(reply.finish);
    if (service_answer_later(service_lane::support,
                             [finish] { service_maintenance_reply(finish()); })) {
      return;
    }
  }
  // A Status sent without this flag clears the kept sign-in link, so a failure told by its text
  // has to carry it as a success does.
  const bool auth = (reply.code == 0 || reply.told_by_text) && service_authentication_pending();
  service_server_send_cmd_with_auth_state(IPC__COMMAND__ID__Status, reply.code, reply.text.c_str(),
                                          reply.json, auth);
}

maintenance_reply service_cmd_support(const IPCCommand* cmd) {
  VLOG_D(&ld_service, "Support...");
  maintenance_reply reply;
  if (cmd == nullptr || cmd->command_payload == nullptr || cmd->command_payload[0] == '\0') {
    return failed(ERR_ARG, "No support file to upload");
  }
  // Only a bundle of the caller's own folder goes out.
  const std::string folder_path = support_bundle_folder(cmd->command_payload);
  CallerFolder folder;
  // A payload that yields no folder skips this check; the folder stays invalid and the upload is
  // called with null for it.
  if (!folder_path.empty() && caller_folder_open(folder_path.c_str(), &folder) != 0) {
    return folder_refused();
  }
  // std::function needs a copyable target. The shared pointer lets copies of the lambda share one
  // open folder, which closes when the last copy goes.
  auto held = std::make_shared<CallerFolder>(std::move(folder));
  // Copied, because the lambda runs after the handler that owns cmd has returned.
  const std::string path = cmd->command_payload;
  reply.code = -ERR_ILLEGAL_STATE;
  reply.text = kLaneBusyText;
  reply.finish = [held, path] {
    const upload_result result = service_server_upload_support_file(
        held->valid() ? held.get() : nullptr, path.c_str(), true);
    if (!result.success) return failed(ERR_WRITE_TO_REMOTE, result.text);
    return maintenance_reply{0, result.text};
  };
  return reply;
}

namespace {

// The document carries the code without its sign, the reply keeps it: -ERR_ARG is written as
// ERR_ARG and returned as -ERR_ARG. If any field cannot be added, the chain stops, text stays null
// and the plain generic failure is returned, with json false.
maintenance_reply archive_document(int code, bool success, const char* path, uint32_t reference_id,
                                   const std::string& message) {
  vesk::cjson_ptr root(cJSON_CreateObject());
  bool built = root && cJSON_AddStringToObject(root.get(), "type", "support_archive") &&
               cJSON_AddNumberToObject(root.get(), "code", code < 0 ? -code : code) &&
               cJSON_AddBoolToObject(root.get(), "success", success) &&
               cJSON_AddStringToObject(root.get(), "path", path) &&
               cJSON_AddNumberToObject(root.get(), "referenceId", reference_id) &&
               cJSON_AddStringToObject(root.get(), "message", message.c_str());
  vesk::malloc_ptr<char> text(built ? cJSON_PrintUnformatted(root.get()) : nullptr);
  if (!text) return maintenance_reply{kGenericFailureCode, kGenericFailureText};
  return maintenance_reply{code, text.get(), true};
}

}  // namespace

maintenance_reply service_cmd_support_archive(const IPCCommand* cmd) {
  VLOG_D(&ld_service, "Support archive...");
  const IPCCfg* cfg = cmd != nullptr ? cmd->command_cfg : nullptr;
  if (cfg == nullptr || cfg->working_path == nullptr || cfg->working_path[0] == '\0') {
    return archive_document(-ERR_ARG, false, "", 0,
                            "Can't find the logs folder. Contact your IT team or admin.");
  }
  CallerFolder folder;
  if (caller_folder_open(cfg->working_path, &folder) != 0) {
    return archive_document(kFolderRefusedCode, false, "", 0, kFolderRefusedText);
  }
  const uint64_t now = monotonic_ms();
  // With the last bundle at 100000, a request at 150000 is refused (50000 < 60000) and one at
  // 160000 is taken.
  if (g_archived && now - g_last_archive_ms < kArchiveIntervalMs) {
    VLOG_W(&ld_service, "Support archive refused: the last one was made a moment ago");
    return archive_document(-ERR_ILLEGAL_STATE, false, "", 0,
                            "A support bundle was made a moment ago. Wait a minute and try again.");
  }
  // The minute counts from the accepted request, not from the finished bundle. Both values are set
  // before the work is handed over, so the lane never touches them.
  g_archived = true;
  g_last_archive_ms = now;
  auto held = std::make_shared<CallerFolder>(std::move(folder));
  const bool upload = cfg->has_support_upload && cfg->support_upload;
  // The busy document is the answer only if the lane does not take finish.
  maintenance_reply reply = archive_document(-ERR_ILLEGAL_STATE, false, "", 0, kLaneBusyText);
  reply.finish = [held, upload] {
    char bundle[4096];
    if (!vesk_support_prepare(*held, bundle, sizeof(bundle))) {
      return archive_document(-ERR_OS, false, "", 0, "Can't create the log file.");
    }
    if (upload) {
      const upload_result uploaded = service_server_upload_support_file(held.get(), bundle, false);
      if (uploaded.success) {
        return archive_document(0, true, bundle, uploaded.reference_id, uploaded.text);
      }
      // The bundle exists although its upload failed, so the document still names its path.
      maintenance_reply unsent = archive_document(failure_code(ERR_WRITE_TO_REMOTE), false, bundle,
                                                  uploaded.reference_id, uploaded.text);
      unsent.told_by_text = unsent.json;  // the document, not the generic failure
      return unsent;
    }
    return archive_document(0, true, bundle, 0, "");
  };
  return reply;
}

maintenance_reply service_cmd_import_cert(const IPCCommand* cmd) {
  maintenance_reply reply;
  char dir[128];
  const int prepared = vesk_cert_ensure_device_cert_dir(dir, sizeof(dir));
  // A record of its own, not the daemon's; it holds the certificate password and is wiped when
  // it goes.
  auto scratch = std::make_unique<client_cfg>();
  std::memset(scratch.get(), 0, sizeof(client_cfg));
  // Declared after scratch, so the wipe runs before the record is freed, and on the early returns
  // too.
  const ScopeGuard wipe([&scratch] { OPENSSL_cleanse(scratch.get(), sizeof(client_cfg)); });
  if (prepared != 0) {
    VLOG_E(&ld_service, "Failed to prepare device certificate directory, errno=%d", -prepared);
  } else if (cmd != nullptr && cmd->command_cfg != nullptr &&
             deserialize_cfg(cmd->command_cfg, scratch.get()) == 0) {
    // The certificate may lie anywhere the caller keeps it, but it must be the caller's file.
    uid_t owner = 0;
    // Proving the working path yields the owner that the certificate file is then held to.
    if (caller_prove_owner(scratch->working_path, &owner) != 0) return folder_refused();
    const vesk::UniqueFd source = caller_file_open(scratch->certificate_path, owner);
    char target[256];
    std::snprintf(target, sizeof(target), "%s/device_cert.p12", dir);
    char source_path[64];
    // The converter takes a path, so it is given the open descriptor's: descriptor 7 becomes
    // "/proc/self/fd/7". It thus reads the very file that was checked, even if the name now leads
    // elsewhere. source must stay open until the conversion returns.
    std::snprintf(source_path, sizeof(source_path), "/proc/self/fd/%d", source.get());
    if (source && vesk_convert_certificate(source_path, scratch->certificate_pass, target) == 0) {
      VLOG_W(&ld_service, "Succeeded to create a new p12 file");
      reply.text = std::string("Succeeded to import device certificate: ") + target;
      return reply;
    }
  }
  VLOG_E(&ld_service, "Failed to parse file: %s", scratch->certificate_path);
  return failed(ERR_CERT_FAILED, "Failed to import device certificate, please check logs");
}
