// The provider's in-tunnel API as the monitoring daemon meets it in the demo's lab: HTTPS on one
// address behind the PoPs, with a certificate for the API's name from the test CA of tests/https
// (written out with --ca-out for the client side to trust). It answers "/office_info" and
// "/dem_configuration.json" with the files it is given, and keeps the body of every
// "/client_upload" as upload-NNNN-TYPE.bin in --uploads, TYPE the query's "type" (written whole,
// then renamed into place).
// One line per request on stdout: method, path, status and, for an upload, its size and file.
// Runs until SIGTERM or SIGINT.
//
//   vesk-dem-api-stand-in --address A --name HOST --ca-out FILE --uploads DIR
//                         --office FILE --configuration FILE [--port N]
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "https_server.h"
#include "test_support.h"

namespace {

using vesk::test::http_answer;
using vesk::test::HttpRequest;
using vesk::test::HttpResponse;

int usage() {
  std::fprintf(stderr,
               "usage: vesk-dem-api-stand-in --address A --name HOST --ca-out FILE --uploads DIR "
               "--office FILE --configuration FILE [--port N]\n");
  return 2;
}

bool writeWhole(const std::string& path, const std::string& content) {
  const std::string partial = path + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

void logLine(const std::string& line) {
  std::printf("dem-api: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--port", "443"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return usage();
  for (const char* needed :
       {"--address", "--name", "--ca-out", "--uploads", "--office", "--configuration"}) {
    if (args[needed].empty()) return usage();
  }
  std::string office;
  std::string configuration;
  try {
    office = vesk::test::read_file(args["--office"]);
    configuration = vesk::test::read_file(args["--configuration"]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-dem-api-stand-in: %s\n", e.what());
    return 1;
  }

  // The server's threads inherit this mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vesk::test::HttpsServerOptions options;
  options.names = {args["--name"]};
  options.address = args["--address"];
  options.port = std::atoi(args["--port"].c_str());
  vesk::test::HttpsServer server(options);

  const auto served = [](const std::string& body) {
    return [body](const HttpRequest& request) {
      logLine(request.method + " " + request.path + " 200");
      return http_answer(200, body, {{"Content-Type", "application/json"}});
    };
  };
  server.route("/office_info", served(office));
  server.route("/dem_configuration.json", served(configuration));
  const std::string uploads = args["--uploads"];
  std::atomic<int> uploadCount{0};
  server.route("/client_upload", [&](const HttpRequest& request) -> HttpResponse {
    // The upload's kind ("type=" of the query) in the name, kept to letters, digits and '_'.
    std::string kind;
    const size_t at = request.query.find("type=");
    if (at != std::string::npos) {
      for (size_t i = at + 5; i < request.query.size() && request.query[i] != '&'; ++i) {
        const char c = request.query[i];
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') kind += c;
      }
    }
    char number[16];
    std::snprintf(number, sizeof number, "%04d", ++uploadCount);
    const std::string name =
        std::string("upload-") + number + "-" + (kind.empty() ? "none" : kind) + ".bin";
    if (!writeWhole(uploads + "/" + name, request.body)) {
      logLine(request.method + " " + request.path + " 500 (cannot write " + name + ")");
      return http_answer(500);
    }
    logLine(request.method + " " + request.path + " 200 " + std::to_string(request.body.size()) +
            " bytes " + name);
    return http_answer(200);
  });

  if (!server.start()) return 1;
  if (!writeWhole(args["--ca-out"], vesk::test::read_file(server.ca_file()))) {
    std::fprintf(stderr, "vesk-dem-api-stand-in: cannot write %s\n", args["--ca-out"].c_str());
    return 1;
  }
  logLine("listening on " + options.address + ":" + std::to_string(server.port()) + " as " +
          args["--name"]);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  return 0;
}
