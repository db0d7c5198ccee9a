#!/usr/bin/env python3
"""Writes enums.proto: the shared enumerations of the package `proto`.

The enumerations that the system uses are written out in full below. For the others only the
count of value names, the lowest and the highest number (and, where names share numbers, the
count of distinct numbers) are fixed; their value names are made from the enumeration's name and
the number, which keeps them unique in the package and clear of C and C++ keywords and macros.

Usage: gen_enums.py OUTPUT
"""
import re
import sys

# Enumerations given in full: name -> list of (value name, number, options text).
FULL = {
    "conn_reason": [(n, i, "") for i, n in enumerate(
        "USER_CONNECT OPTIMAL_POP_SWITCH UNKNOWN_REASON EVICT_TUNNEL POP_MAINTENANCE "
        "EDGEBOX_RESTART PRECEDENCE_CFG_UPDATE EXTRA_DATA_UPDATE INTERNAL_ERROR "
        "INTERFACE_DISCONNECT INTERNET_LOST USER_REQUEST POP_RESTART BETTER_PRECEDENCE "
        "NO_AVAILABLE_ENTRY VESK_UNREACHABLE POP_DEPLOY HA_FOLLOW NO_SLA POP_HIGH_LOAD "
        "REDIRECT_BY_POP MOVE_LOCATION ALT_PRIMARY_PORT_UPDATE".split())],
    "edgebox_dest_type": [("preferredIP", 1, ""), ("staticIP", 2, ""), ("domain", 3, "")],
    "device_category": [(n, i, "") for i, n in enumerate(
        "DEVICE_CATEGORY_UNKNOWN DEVICE_CATEGORY_MOBILE_PHONE DEVICE_CATEGORY_TABLET "
        "DEVICE_CATEGORY_EDGEBOX DEVICE_CATEGORY_DESKTOP DEVICE_CATEGORY_VM".split())],
    "client_conn_type": [(n, i, "") for i, n in enumerate(
        "CONN_UNKNOWN CONN_WIFI CONN_3G CONN_WIRED CONN_MPLS CONN_S2S".split())],
    "ClientOsType": [(n, i, "") for i, n in enumerate(
        "OS_UNKNOWN OS_ANDROID OS_IOS OS_LINUX OS_WINDOWS OS_MAC OS_IPHONE OS_EMBEDDED "
        "OS_CHROME OS_LAST".split())],
    "edgebox_stability_level": [(n, i + 1, "") for i, n in enumerate(
        "DEFCON_ALFA DEFCON_BRAVO DEFCON_CHARLIE DEFCON_DELTA DEFCON_ECHO".split())],
    "outlet_entry_id": [("outlet_undefined", 0, "")]
        + [("wan_%d" % i, i, "") for i in range(1, 13)]
        + [(n, 13 + i, "") for i, n in enumerate(
            "alternative_wan alternative_wan_2 selector outlet_default outlet_max automatic "
            "global_outlet regional off_cloud_recovery off_cloud_transport site_shaper".split())]
        + [("wan_%d" % (13 + i), 24 + i, "") for i in range(4)],
    "multi_tunnel_mode": [("ACTIVE_PASSIVE", 0, ""), ("ACTIVE_ACTIVE", 1, "")],
    "client_release_group": [("UNSPECIFIED", 0, ""), ("GA", 1, ""), ("BETA", 2, "")],
    "device_posture_product_type": [(n, i, "") for i, n in enumerate(
        "invalid antimalware disk_encryption firewall backup patch_management joined_domain "
        "certificate dlp client_sdp client_os registry process plist mdm client_os_version "
        "external_device_risk".split())],
    "ConfidenceLevel": [("HIGH", 0, ""), ("LOW", 1, "")],
    "AccessLevel": [(n, i, "") for i, n in enumerate(
        "ALL_ACCESS INTERNET_ONLY WAN_ONLY NO_ACCESS".split())],
    "AlwaysOnBypassMethod": [(n, i, "") for i, n in enumerate(
        "BYPASS_CODE USER_CONTROLLED RECOVERY_MODE REMOTE_ACTION".split())],
    "SplitTunnelMode": [(n, i, "") for i, n in enumerate(
        "SPLIT_TUNNEL_MODE_UNSPECIFIED SPLIT_TUNNEL_MODE_DEFAULT_TO_VESK "
        "SPLIT_TUNNEL_MODE_DEFAULT_OUT".split())],
    "spm_monitor_type": [(n, i + 1, "") for i, n in enumerate(
        "icmp http https dns tcp traceroute".split())]
        + [("traceroute_tcp", 7, '(proto.dataflow.display_name) = "Traceroute TCP"')],
    "spm_transport_type": [("internet", 1, ""), ("tunnel", 2, "")],
    "spm_destination_type": [(n, i + 1, "") for i, n in enumerate(
        "internet_dest wan_dest pop_dest lan_gw_dest".split())],
    "tunnel_type": [(n, i, "deprecated = true" if n in ("VLAN_TUNNEL", "CCL2") else "")
                    for i, n in enumerate(
        "NO_TUNNEL L2TP_TUNNEL L2TP_SESSION DTLS OpenVPN IPSEC GRE MULTI_TUNNEL VLAN_TUNNEL "
        "MPLS S2S_TUNNEL CCL2 SSL_VPN SLAVE XCONN_TUNNEL FWD_PROXY L2_XCONN_TUNNEL "
        "WIREGUARD".split())],
    "media_link_duplex": [("Autoneg_Duplex", 0, ""), ("Half_Duplex", 1, ""),
                          ("Full_Duplex", 2, "")],
    "media_link_speed": [("ETH_LINK_SPEED_AUTONEG", 0, ""), ("ETH_LINK_SPEED_10", 10, ""),
                         ("ETH_LINK_SPEED_100", 100, ""), ("ETH_LINK_SPEED_1000", 1000, ""),
                         ("ETH_LINK_SPEED_10000", 10000, ""), ("ETH_LINK_SPEED_10G", 10000, ""),
                         ("ETH_LINK_SPEED_20G", 20000, ""), ("ETH_LINK_SPEED_40G", 40000, "")],
    "interface_dest_type": [(n, i, "") for i, n in enumerate(
        "VESK ALTERNATIVE LAN INTERFACE_DISABLED LAYER_2_WAN S2S_DEST MANAGMENT LOCAL_TUN "
        "LOCAL_TAP VRRP VRRP_AND_LAN LAN_LAG LAN_LAG_AND_VRRP DIA IEPL".split())],
    "wan_address_type": [(n, i, "") for i, n in enumerate(
        "WAN_STATIC WAN_DHCP WAN_PPP WAN_IPIP6_STATIC WAN_IPIP6_AUTO WAN_IPV6_DSLITE".split())]
        + [("WAN_UNKNOWN", 255, "")],
    "ha_failover_reason": [(n, i, "") for i, n in enumerate(
        "reason_unknown no_internet no_tunnel user_request".split())],
    "bgp_fsm_state": [(n, i, "") for i, n in enumerate(
        "Idle Connect Active OpenSent OpenConfirm Established StateMAX".split())],
    "upgrade_status": [("no_data", 0, "")] + [(n, 100 + i, "") for i, n in enumerate(
        "unknown_error upgrade_dont_know_target upgrade_file_doesnt_exist "
        "upgrade_file_is_not_a_valid_tar_gz upgrade_downgrade_is_not_supported "
        "upgrade_cant_reinstall_same_build_number upgrade_cant_reinstall_existing_version "
        "upgrade_cant_unpack upgrade_failed_to_install_version installer_invoked_from_link "
        "installer_unsupported_platform installer_no_such_platform "
        "edgebox_configuration_unstable edgebox_connection_unstable "
        "edgebox_sync_count_insufficient run_edgebox_not_running "
        "run_edgebox_not_connected_to_internet run_cant_reach_internet_via_tun0 "
        "upgrade_curl_and_wget_failed upgrade_cc_dns_and_wget_failed "
        "process_failed_to_unpack_command process_invalid_cmd_format "
        "process_invalid_cmd_length process_data_missing_username "
        "process_data_missing_password process_data_missing_url "
        "process_skip_upgrade_edgebox_unstable process_upgrade_not_supported "
        "process_cannot_save_file process_file_operation_failed "
        "process_failed_to_run_upgrade_script run_edgebox_unstable_unknown_reason "
        "upgrade_platforms_dont_match general_reason_upgrade_failure "
        "run_edgebox_running_but_unreachable upgrade_download_timed_out "
        "upgrade_failed_running_download_script download_file_doesnt_exist "
        "download_dont_know_target download_curl_and_wget_failed "
        "download_cc_dns_and_wget_failed download_sha256sum_failed "
        "download_download_timed_out run_edgebox_faulted_interfaces".split())],
    "password_share_type": [("NA", -1, "")] + [(n, i, "") for i, n in enumerate(
        "ENTITY VESK_INIT_IPSEC MFA POP_COMM ACCOUNT_SITE_2_SITE WMI_DC ALWAYS_ON IPSEC_SHA1 "
        "IPSEC_SHA256 IPSEC_SHA384 IPSEC_SHA512_1 IPSEC_SHA512_2 RADIUS_SHARED_SECRET "
        "SDP_OAUTH2 SDP_LDAP SDP_COOKIE_ENC MFA_ENCRYPTION_KEY".split())]
        + [("ACCOUNT_ENCRYPTION_KEY", 16, ""), ("CLIENT_SEEDS", 17, "")],
}

ALIASED = {"site_conn_type", "media_link_speed", "password_share_type", "byte_order"}

# Every enumeration in the order of declaration: (name, value names, lowest, highest,
# distinct numbers or None when every name has its own number).
ORDER = """
WebProxyTransportProtocol 2 0 1; site_subnet_type 6 0 5; repository_type 4 0 3; log_level 5 0 4;
resulttype 3 0 2; route_option 3 0 2; ike_service_type 3 0 2; ppp_protocol 10 33 49703;
ppp_chap_auth_protocols 4 5 129; ppp_chap_codes 4 1 4; ppp_eap_message_codes 4 1 4;
ppp_eap_types 17 1 19; ppp_lcp 12 1 12; ppp_lcp_option 16 0 19; ppp_multi_discriminator 6 0 5;
ppp_pap_code 3 1 3; ppp_ipcp_code 8 0 7; ppp_ipcp_option 8 1 132; ppp_phase 5 0 4;
radius_message 12 1 45; l2tp_message_type 14 1 16; l2tp_avp_name 39 0 39; ppp_states 10 0 9;
worker_thread_counters 19 0 18; stat_monitor_facets 7 0 16; configured_ip_type 3 0 2;
register_rt_message_type 4 0 3; pop_message_type 2 0 1; subnet_type 2 0 1; user_type 5 0 4;
user_status 4 0 3; ip_range_type 2 0 1; availability 2 0 1; tunnel_server_type 2 0 1;
property_type 4 0 3; field_type 18 0 17; be_exp_node_type 8 0 20; boolean_operator 2 21 22;
operator 35 25 62; rule_direction 2 0 1; entity_type 10 0 9; RuleAction 19 0 18;
security_rule_action 2 0 1; tls_version 5 768 772; tls_ciphers_list_type 4 0 3;
tls_groups_list_type 4 0 3; geoip_type 3 0 2; topology 10 0 10; topology_component 18 0 17;
tunnel_type 18 0 17; internal_webserver_url 2 0 1; client_release_group 3 0 2;
cert_purpose_type 1 1 1; ClientOsType 10 0 9; ConnectionOrigin 8 0 7;
ms_browser_os_version 13 0 2560; classificationProvider 10 0 9; ipsec_cipher 6 0 5;
ipsec_hash 6 0 5; ipsec_dh_group 6 0 5; multi_tunnel_mode 2 0 1; multi_tunnel_distribution 3 0 2;
site_conn_type 28 0 65535 27; edgebox_addon 8 0 7; media_link_state 2 0 1;
media_link_duplex 3 0 2; media_link_speed 8 0 40000 7; password_share_type 20 -1 17 19;
interface_dest_type 15 0 14; wan_address_type 7 0 255; port_dest_vrrp_conn_type 2 0 1;
ha_failover_reason 4 0 3; outlet_entry_id 28 0 27; policy_based_routing_app_type 5 0 4;
preferred_transport_sorted 6 0 5; interface_type 6 0 5; packet_loss_mitigation_type 4 0 3;
pop_location_type 4 0 3; mfa_response_status 10 0 9; geo_rule_direction 3 1 3;
rule_purpose 2 0 1; Direction 6 0 6; edgebox_stability_level 5 1 5;
account_forwarding_type 7 0 6; tcp_flags 8 1 128; p0f_quirks 17 1 268435456;
predefined_network_rules 6 100000000 100000005; dhcp_option_type 3 0 2;
contact_support_type 3 0 2; categories 108 0 108; edgebox_dest_type 3 1 3; device_category 6 0 5;
client_conn_type 6 0 5; BgpPeerDisconnectReason 10 0 9; BgpRouteIgnoreReason 4 0 3;
NasRequestResult 7 0 6; conn_reason 23 0 22; http_content_type 22 0 500;
dtls_pop_search_method 3 0 2; byte_order 3 0 1 2; VpnClientUpgradeMode 3 0 2; NAS_Method 3 0 2;
upgrade_status 45 0 143; device_posture_product_type 17 0 16; RegistryDataValidation 2 1 2;
AMVerdict 5 0 4; mtu_usage_policy 2 0 1; pre_login_mode 2 0 1; bgp_fsm_state 7 0 6;
PromptAction 2 0 1; WifiResult 2 0 1; ConfidenceLevel 2 0 1; AccessLevel 4 0 3;
content_field_flags 8 0 7; AlwaysOnBypassMethod 4 0 3; UaGroups 4 10000002 10000005;
OfficeModeTCPClientMessage 1 1 1; spm_monitor_type 7 1 7; spm_transport_type 2 1 2;
spm_destination_type 4 1 4; lan_transport_type 2 1 2; AntiTamperMode 3 0 2;
SplitTunnelCoverage 2 0 1; SplitTunnelMode 3 0 2; SessionRevokeStatus 4 0 3;
HttpAuthScheme 6 0 5; PostureCheckResult 2 0 1; snmp_operations_perms 2 0 1;
snmp_auth_protocol_type 1 0 0; snmp_privacy_protocol_type 1 0 0
"""


def parse_order():
    out = []
    for item in ORDER.replace("\n", " ").split(";"):
        parts = item.split()
        name, count, low, high = parts[0], int(parts[1]), int(parts[2]), int(parts[3])
        distinct = int(parts[4]) if len(parts) > 4 else count
        out.append((name, count, low, high, distinct))
    return out


def upper_snake(name):
    s = re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name)
    return s.upper()


def numbers_for(count, low, high):
    """`count` distinct numbers from `low` to `high`, both ends included."""
    if count == 1:
        return [low]
    # Bit-valued ranges (1 to a power of two) get single bits.
    if low == 1 and high & (high - 1) == 0 and count - 1 <= high.bit_length() - 1:
        return [1 << i for i in range(count - 1)] + [high]
    return [low + i for i in range(count - 1)] + [high]


def made_values(name, count, low, high, distinct):
    prefix = upper_snake(name)
    nums = numbers_for(distinct, low, high)
    values = [("%s_%s" % (prefix, str(n).replace("-", "M")), n, "") for n in nums]
    for i in range(count - distinct):
        n = nums[-2 - i] if len(nums) > 1 else nums[0]
        values.append(("%s_%d_ALIAS" % (prefix, n), n, ""))
    return values


def main():
    lines = [
        "// Shared enumerations of the package `proto`. Written by tools/gen_enums.py; edit",
        "// the generator, not this file.",
        'syntax = "proto2";',
        "",
        "package proto;",
        "",
        'import "proto/dataflow/options.proto";',
    ]
    order = parse_order()
    assert len(order) == 130, len(order)
    assert set(FULL) <= {o[0] for o in order}
    for name, count, low, high, distinct in order:
        values = FULL[name] if name in FULL else made_values(name, count, low, high, distinct)
        nums = [v[1] for v in values]
        assert len(values) == count, name
        assert len(set(nums)) == distinct, name
        assert min(nums) == low and max(nums) == high, name
        lines.append("")
        lines.append("enum %s {" % name)
        if name in ALIASED:
            lines.append("  option allow_alias = true;")
        for vname, num, opts in values:
            suffix = " [%s]" % opts if opts else ""
            lines.append("  %s = %d%s;" % (vname, num, suffix))
        lines.append("}")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
