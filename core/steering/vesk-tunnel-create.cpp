#include "vesk-tunnel-create.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ConnectionCacheManager.h"
#include "PopBlackListMgr.h"
#include "SAPopSelectionWorker.h"
#include "Steering.h"
#include "VeskContext.h"
#include "steering-country-limitations.h"
#include "steering-geoinfo.h"
#include "steering-telemetry.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-lwip.h"
#include "vesk-pop-address.h"
#include "vesk-status.h"
#include "vesk-steering-adapters.h"
#include "vesk-tunnel-api.h"
#include "vesk-tunnel-info.h"
#include "vesk-worker-pipe.h"

namespace {

const log_desc* const ld = &ld_veskapi;

constexpr uint16_t kStaticPopPort = 443;
constexpr size_t kStaticInputLookedAt = 50;

int negative(int error) { return error < 0 ? error : -error; }

void set_state(VeskContext* ctx, vesk_state state) {
  ctx->tunnel.state = state;
  VLOG_I(ld, "state=%s", vesk_state_name(state));
}

void free_history(VeskContext* ctx) {
  if (ctx->tunnel.history == nullptr) return;
  traffic_history_free(ctx->tunnel.history);
  ctx->tunnel.history = nullptr;
}

// The cache's manager when the context has one that is enabled.
vesk::vesklib::ConnectionCacheManager* enabled_cache(VeskContext* ctx) {
  vesk::vesklib::ConnectionCacheManager* cache = ctx->network.connection_cache_manager.get();
  return cache != nullptr && cache->isEnabled() ? cache : nullptr;
}

// A failed creation tells the cache that its data of this network may be wrong; a stop says
// nothing about the network.
void tell_cache_failed(VeskContext* ctx, int error) {
  if (error == -ERR_USER_INTERRUPTED) return;
  if (vesk::vesklib::ConnectionCacheManager* cache = enabled_cache(ctx)) {
    cache->onTunnelCreationFailed();
  }
}

void tell_cache_succeeded(VeskContext* ctx) {
  vesk::vesklib::ConnectionCacheManager* cache = ctx->network.connection_cache_manager.get();
  if (cache == nullptr) return;
  if (!cache->isEnabled()) {
    cache->sendCacheReport();
    return;
  }
  try {
    cache->onTunnelCreationSucceed();
  } catch (const std::bad_weak_ptr&) {
    VLOG_E(ld, "connection cache is not owned by a shared pointer");
  }
  cache->updateConnectionTimestamp();
}

// The office gateway as the fixed PoP, when the last office detection put the device there.
bool office_target(VeskContext* ctx, tunnel_info* info) {
  const office_mode_result& office = ctx->network.office_mode;
  if (!office.in_office_mode) return false;
  VLOG_I(ld, "Connecting in OFFICE MODE");
  sockaddr_storage gateway{};
  sockaddr_set_ipv4(office.gw_ip, 0, &gateway);
  tunnel_info_init(info, &gateway, htons(kStaticPopPort), 0, -1, true, ctx->formation);
  tunnel_info_log(info, LOG_LEVEL_INFO);
  return true;
}

// What steering takes of the request: the account and user it steers for, and the port to
// connect to (0 for the default).
void steer_for(const connect_arg& args, Steering* steering) {
  steering->setAccountAndUser(
      args.account_id, args.user_id_present ? std::optional<uint32_t>(args.user_id) : std::nullopt);
  steering->setConnectPort(ntohs(args.server_port));
}

// The same of the request as the context keeps it for a later PoP selection.
VeskContext::ConnectArgSnapshot snapshot_of(const connect_arg& args) {
  VeskContext::ConnectArgSnapshot identity{};
  identity.account_id = args.account_id;
  identity.user_id = args.user_id_present ? static_cast<int32_t>(args.user_id) : -1;
  identity.server_port = ntohs(args.server_port);
  return identity;
}

int tunnel_create(VeskContext* ctx, const connect_arg* in, tunnel_info* info) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  VLOG_I(ld, "vesk_tunnel_create: call flush_worker_pipe");
  flush_worker_pipe(ctx);
  // Static-input handling may clear the PoP text of its own copy.
  connect_arg args = *in;
  args.server[sizeof args.server - 1] = '\0';
  args.formation[sizeof args.formation - 1] = '\0';
  ctx->formation = formation_from_server(&args, args.formation);
  info->formation = ctx->formation;
  VLOG_D(ld, "%s: POP '%s' formation: %s", "tunnelCreate", args.server,
         formation_to_str(static_cast<uint32_t>(ctx->formation)));
  if (ctx->tunnel.state != STATE_DISCONNECTED) {
    VLOG_E(ld, "expecting state DISCONNECTED, while current state:%s",
           get_tunnel_state_as_string(ctx));
  }
  VESK_LIB_ASSERT(ld, ctx->tunnel.state == STATE_DISCONNECTED, "state isn't disconnected!");

  steering_install_pop_selection_hooks(ctx);
  free_history(ctx);
  traffic_history_init(&ctx->history, gconfig.traffic_history_buckets_n,
                       gconfig.traffic_history_bucket_period);
  ctx->tunnel.history = &ctx->history;

  VeskContexSteeringSettings settings(ctx);
  VeskContextSteeringCallbacks reports(ctx);
  Steering steering(&settings);
  steer_for(args, &steering);
  steering.log(LOG_LEVEL_INFO);
  steering.setStopRequest(&ctx->tunnel.is_interrupted);
  steering.setPhaseReport(&reports);
  steering.setCancellableSleep(&reports);
  steering.setHandshakeTimeout(ctx->args.dtls_handshake_timeout);
  // Held for the run: a new black list replacing this one leaves the run its own.
  const std::shared_ptr<ISteeringCallbacks> black_list =
      vesk::vesklib::black_list_get_steering_callbacks();
  steering.setSteeringCallbacks(black_list.get());

  if (office_target(ctx, info)) steering.setStaticTarget(info);
  if (vesk::vesklib::ConnectionCacheManager* cache = enabled_cache(ctx)) {
    if (context_connection_cache_geoinfo_enabled(ctx)) steering.setGeoInfoStorage(cache);
  }

  if (args.server[0] != '\0' || tunnel_info_is_valid(info)) {
    const int rc = handle_static_input(ctx, steering, &args, info);
    if (rc != 0) {
      VLOG_E(ld, "FAILED parsing static input (error=%s), aborting", error_to_str(-rc));
      tell_cache_failed(ctx, rc);
      free_history(ctx);
      return rc;
    }
    if (tunnel_info_is_valid(info)) steering.setStaticTarget(info);
  }

  set_state(ctx, STATE_CONNECTING);
  if (context_tdt(ctx) == nullptr) VLOG_W(ld, "the in-tunnel request transport did not start");
  tunnel_attach_lwip(ctx, &ctx->tunnel);
  if (ctx->lwip && ctx->lwip->init() != 0) VLOG_W(ld, "the in-tunnel TCP endpoint did not start");

  const int rc = steering.connect(ctx, info);
  if (rc != 0) {
    const int error = negative(rc);
    VLOG_E(ld, "FAILED establishing a tunnel with error=%s, aborting", error_to_str(-error));
    context_sa_pop_selection(ctx).releaseSaPopSelection(ctx);
    tell_cache_failed(ctx, error);
    set_state(ctx, STATE_DISCONNECTED);
    destroy_tunnel_http_handlers(ctx);
    if (ctx->tdt) ctx->tdt->destroy();
    free_history(ctx);
    return error;
  }

  if (ctx->use_steering) {
    ctx->setConnectArgSnapshot(snapshot_of(args));
  }
  ctx->current_tunnel = *info;
  set_state(ctx, STATE_CONNECTED_UNAUTH);
  VLOG_I(ld, "Successfully established a tunnel:");
  tunnel_info_log(info, LOG_LEVEL_INFO);
  tell_cache_succeeded(ctx);
  telemetry_dispatch_set_server_info(info->pop_name, static_cast<uint32_t>(info->pop_id));
  if (ctx->sub_sessions_num == 0) print_start_session_info(ctx);
  ctx->sub_sessions_num++;
  // Both are set again when the new tunnel is signed in.
  ctx->session_start_time = 0;
  ctx->signin.is_tun_auth = false;
  return 0;
}

}  // namespace

int vesk_tunnel_create(void* context, const connect_arg* args, tunnel_info* info) {
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr || args == nullptr || info == nullptr) {
    VLOG_E(ld, "vesk_tunnel_create: Invalid params");
    return -ERR_INTERNAL;
  }
  return tunnel_create(ctx, args, info);
}

int handle_static_input(VeskContext* context, const Steering& steering, connect_arg* args,
                        tunnel_info* info) {
  if (tunnel_info_is_valid(info) && !info->in_office_mode) {
    if (!sockaddr_is_set(&info->ip_sa)) {
      VLOG_W(ld, "Invalid previous tunnel info, ignoring");
      return -ERR_ADDR_RESOLVE;
    }
    VLOG_I(ld, "Reconnecting according to previous tunnel");
    tunnel_info_log(info, LOG_LEVEL_INFO);
    return 0;
  }
  if (strnlen(args->server, kStaticInputLookedAt) > 1) {
    VLOG_I(ld, "Connecting to given static address: <%s>", args->server);
    sockaddr_storage address{};
    const int rc =
        resolve_pop_address(&context->network.nat64, steering.args(), args->server, &address);
    if (rc != 0) {
      VLOG_E(ld, "Failed resolving input address");
      return negative(rc);
    }
    tunnel_info_init(info, &address, htons(kStaticPopPort), steering.forceTcp() ? 1 : 0, -1, false,
                     context->formation);
    char text[INET6_ADDRSTRLEN] = "";
    VLOG_I(ld, "Resolved address: %s", sockaddr_to_str(&address, text, sizeof(text)));
    tunnel_info_log(info, LOG_LEVEL_INFO);
    steering_telemetry_send_manual_pop_event(text);
    return 0;
  }
  if (context->formation >= 0 && context->formation < FORMATION_UNKNOWN) {
    args->server[0] = '\0';
    VLOG_V(ld, "No manual pop IP or name, connecting as usual");
    return 0;
  }
  VLOG_E(&ld_resolver, "invalid formation, cannot resolve: <%s>", args->server);
  return -ERR_ADDR_RESOLVE;
}

void context_set_steering_location(VeskContext* context, const GeoInfo* geo) {
  if (context == nullptr) return;
  if (geo == nullptr) {
    context->setSteeringLocation(nullptr);
    return;
  }
  const VeskContext::SteeringLocation location{static_cast<float>(geo->latitude),
                                               static_cast<float>(geo->longitude)};
  context->setSteeringLocation(&location);
}

bool vesk_get_steering_location(void* context, float* latitude, float* longitude) {
  VESK_ASSERT_INITIALIZED();
  auto* ctx = static_cast<VeskContext*>(context);
  VeskContext::SteeringLocation location{};
  if (ctx == nullptr || latitude == nullptr || longitude == nullptr ||
      !ctx->getSteeringLocation(&location)) {
    return false;
  }
  *latitude = location.latitude;
  *longitude = location.longitude;
  return true;
}

namespace {

// Stores the location the PoP reported. 0 or the store's error; *updated when it was written.
int update_geoinfo(VeskContext* ctx, const char* client_country, double latitude, double longitude,
                   bool* updated, bool* reconnect) {
  GeoInfo geo(client_country != nullptr ? client_country : "", latitude, longitude);
  if (!geo.valid) {
    VLOG_D(ld, "Invalid geoinfo data");
    return 0;
  }
  // 0,0 is what an answer without coordinates reads as (the client location takes it as
  // unknown too): the country still goes to the country limitations, but no place is stored
  // and no reconnect is asked for a distance to a place the answer never named.
  if (latitude == 0 && longitude == 0) {
    VLOG_D(ld, "geoinfo without coordinates, only the country is checked");
    *updated = true;
    return 0;
  }
  if (ctx->external_ip != 0) {
    in_addr address{};
    address.s_addr = ctx->external_ip;
    inet_ntop(AF_INET, &address, geo.external_ip, sizeof geo.external_ip);
  }
  const VeskContexSteeringSettings settings(ctx);
  const int rc = steering_update_geoinfo(geo, ctx->work_folder_path.c_str(),
                                         settings.geoinfoUpdateIntervalMinutes(true),
                                         settings.reconnectDistanceKm(), updated, reconnect);
  vesk::vesklib::ConnectionCacheManager* cache = ctx->network.connection_cache_manager.get();
  if (rc == 0 && *updated && cache != nullptr && context_connection_cache_geoinfo_enabled(ctx)) {
    cache->storeGeoInfo(geo);
  }
  return rc;
}

int geoinfo_is_connection_allowed(VeskContext* ctx, const char* client_country,
                                  const char* pop_country, bool* allowed) {
  VLOG_V(ld, "vesk_geoinfo_is_connection_allowed");
  country_limitations_request request;
  request.work_folder = ctx->work_folder_path.c_str();
  request.formation = ctx->formation >= 0 && ctx->formation < FORMATION_UNKNOWN
                          ? ctx->formation
                          : FORMATION_PRODUCTION;
  request.url = ctx->settings.steering_country_limitations_url;
  request.client_country = client_country != nullptr ? client_country : "";
  request.update_interval_minutes =
      ctx->settings.steering_country_limitations_update_interval_minutes;
  request.stop = &ctx->tunnel.is_interrupted;
  request.ca_path = ctx->ca_path.empty() ? nullptr : ctx->ca_path.c_str();
  LocationRestrictions restrictions;
  const int rc = LocationRestrictions::get(request, &restrictions);
  if (rc != 0) return rc;
  return restrictions.isLocationAllowed(pop_country != nullptr ? pop_country : "", allowed);
}

}  // namespace

int vesk_geoinfo_update_and_check_if_allowed(void* context, const char* client_country,
                                             const char* pop_country, bool* allowed, bool* changed,
                                             double latitude, double longitude) {
  VLOG_V(ld, "%s", __func__);
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr || allowed == nullptr) {
    VLOG_E(ld, "Invalid params");
    return ERR_INTERNAL;
  }
  *allowed = false;
  bool updated = false;
  bool reconnect = false;
  int rc = update_geoinfo(ctx, client_country, latitude, longitude, &updated, &reconnect);
  if (changed != nullptr) *changed = reconnect;
  if (rc == ERR_OS) {
    VLOG_W(ld, "OS error during geoinfo update, will validate using existing geo-info (error=%s)",
           error_to_str(rc));
  } else if (rc != 0) {
    return rc;
  } else if (!updated) {
    *allowed = true;
    return 0;
  }
  rc = geoinfo_is_connection_allowed(ctx, client_country, pop_country, allowed);
  if (rc != 0) return rc;
  if (!*allowed) {
    VLOG_E(ld, "New geoinfo is not allowed due to country limitations");
    steering_telemetry_send_location_prohibited_event(client_country, pop_country,
                                                      ctx->tunnel.pop_name.c_str());
  }
  return 0;
}
