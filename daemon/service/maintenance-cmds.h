// The maintenance commands of the command channel: Support (5, upload a named support bundle),
// import_cert (9, import a device certificate) and support_archive (18, make a support bundle
// and, on request, upload it). The dispatcher calls them on the service thread, which checks
// the request there; a bundle and an upload are made on the support lane (answer-later.h).
// Each answer is a Status reply with the authentication-pending flag. A failed import or upload
// is answered with code 0 to the UI, which tells it by the text, and with its error to the
// command line (ERR_CERT_FAILED, ERR_WRITE_TO_REMOTE; ERR_ARG for a Support without a bundle).
#pragma once

#include <functional>
#include <string>

#include "common/ipc.pb-c.h"

struct maintenance_reply {
  int code = 0;
  std::string text;
  bool json = false;  // the text is a JSON document, sent as it is
  // A failure the UI is answered with code 0 for, and tells by the text (or the document's
  // success); code is its error for the command line alone. It is sent with the
  // authentication-pending flag as a code-0 answer is, so that it leaves a pending sign-in link
  // where it was.
  bool told_by_text = false;
  // The rest of a command that waits on the network (a bundle, an upload): the answer comes
  // from it, off the service thread; code and text above are the answer when it cannot be
  // taken up now.
  std::function<maintenance_reply()> finish;
};

// Sends a maintenance answer as a Status reply, or hands its rest to the support lane, which
// sends the answer when it has it.
void service_maintenance_reply(maintenance_reply reply);

// Each acts only for the caller (caller-path.h): a folder the request names must be the
// caller's own (-84 and kFolderRefusedText otherwise).
//
// Support (5): uploads the bundle command_payload names, a bundle of the caller's folder.
maintenance_reply service_cmd_support(const IPCCommand* cmd);
// import_cert (9): re-packages command_cfg's certificate (certificate_path under
// certificate_pass, a file of the caller's, wherever it lies) as the device certificate.
maintenance_reply service_cmd_import_cert(const IPCCommand* cmd);
// support_archive (18): makes a bundle in command_cfg's working_path, the caller's folder (at
// most one a minute), and with support_upload uploads it; the reply is the support_archive
// JSON document.
maintenance_reply service_cmd_support_archive(const IPCCommand* cmd);
