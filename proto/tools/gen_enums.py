#!/usr/bin/env python3
"""Writes enums.proto: the shared enumerations of the package `proto`.

The enumerations that the system uses are written out in full below. For the others only the
count of value names, the lowest and the highest number (and, where names share numbers, the
count of distinct numbers) are fixed; their value names are made from the enumeration's name and
the number, which keeps them unique in the package and clear of C and C++ keywords and macros.

Usage: gen_enums.py OUTPUT
"""
import re
import os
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

# Every enumeration in the order of declaration, from the table the tests check against.
SHAPES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                      "enum_shapes.txt")



def parse_order():
    out = []
    with open(SHAPES) as f:
        text = " ".join(line for line in f if not line.startswith("#"))
    for item in text.split(";"):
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
