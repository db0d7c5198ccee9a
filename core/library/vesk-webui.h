// The embedded status web UI: named text assets compiled into the program, served below
// "/ui/" by the local HTTP server.
#pragma once

#include <cstddef>
#include <string_view>

#include "vesk-http-server.h"

struct WebUiAsset {
  const char* name;  // path below "/ui/"
  ContentType contentType;
  const unsigned char* data;
  size_t size;
};

// The generated table (webui-assets.cpp in the build tree).
extern const WebUiAsset kWebUiAssets[];
extern const size_t kWebUiAssetCount;

const WebUiAsset* webui_find_asset(std::string_view name);

// The "ui" page handler.
void webui_serve_asset(VeskContext* context, const vesk::http::Request& req,
                       vesk::http::Response& res);
