#include "vesk-webui.h"

#include <string>
#include <unordered_map>

namespace {

constexpr std::string_view kUiPrefix = "/ui/";
constexpr std::string_view kVendorPrefix = "vendor/";
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'";

const std::unordered_map<std::string_view, const WebUiAsset*>& asset_map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const WebUiAsset*>();
    for (size_t i = 0; i < kWebUiAssetCount; ++i)
      m->emplace(kWebUiAssets[i].name, &kWebUiAssets[i]);
    return m;
  }();
  return *map;
}

}  // namespace

const WebUiAsset* webui_find_asset(std::string_view name) {
  const auto& map = asset_map();
  const auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

void webui_serve_asset(VeskContext*, const vesk::http::Request& req, vesk::http::Response& res) {
  // There is no default document: "/ui" and "/ui/" name no asset.
  const std::string_view name = req.path.substr(0, kUiPrefix.size()) == kUiPrefix
                                    ? req.path.substr(kUiPrefix.size())
                                    : std::string_view();
  const WebUiAsset* asset = name.empty() ? nullptr : webui_find_asset(name);
  if (asset == nullptr) {
    vesk_http_res_set_status(&res, 404);
    vesk::http::setHeader(res, "Cache-Control", "no-store");
    static constexpr std::string_view kNotFound = "page not found";
    vesk_http_res_append(&res, kNotFound.data(), kNotFound.size());
    return;
  }
  vesk_http_res_set_content_type(&res, asset->contentType);
  vesk::http::setHeader(res, "X-Content-Type-Options", "nosniff");
  vesk::http::setHeader(res, "Content-Security-Policy", kContentSecurityPolicy);
  vesk::http::setHeader(res, "Cache-Control",
                        name.substr(0, kVendorPrefix.size()) == kVendorPrefix
                            ? "public, max-age=31536000, immutable"
                            : "no-cache");
  vesk_http_res_append(&res, asset->data, asset->size);
}
