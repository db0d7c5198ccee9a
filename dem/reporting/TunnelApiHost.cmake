# The configure check of VESK_TUNNEL_API_HOST: "host" or "host:port", the host a name or a
# bracketed IPv6 address, the port 1 to 65535 in at most five digits. It refuses at least what
# the daemon's splitter refuses (splitTunnelApiHost, TunnelApi.h), which the build checks again;
# a setting that passed here used to end the daemon at its start.
#
# Included, it defines vesk_check_tunnel_api_host(VALUE), which stops the configure run with
# the reason. Run as a script (cmake -DVESK_TUNNEL_API_HOST=... -P TunnelApiHost.cmake), it
# checks that value and fails the same way; the tests run it so.
function(vesk_check_tunnel_api_host value)
  if(NOT value MATCHES "^([A-Za-z0-9_.-]+|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?$")
    message(FATAL_ERROR "VESK_TUNNEL_API_HOST must be host or host:port, not '${value}'")
  endif()
  if(CMAKE_MATCH_2)
    set(port "${CMAKE_MATCH_3}")
    string(LENGTH "${port}" digits)
    if(digits GREATER 5 OR port LESS 1 OR port GREATER 65535)
      message(FATAL_ERROR
        "VESK_TUNNEL_API_HOST's port must be 1 to 65535 in at most five digits, not '${port}'")
    endif()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vesk_check_tunnel_api_host("${VESK_TUNNEL_API_HOST}")
endif()
