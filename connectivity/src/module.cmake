# The connectivity client: the state of a transport handle, its command
# handlers and its poll answer.
target_sources(quadrel_connectivity_impl PRIVATE src/failure.cpp src/client.cpp src/account.cpp src/account_rendezvous.cpp
  src/account_connectivity.cpp src/client_login.cpp src/account_browser.cpp src/client_browser.cpp src/client_idle.cpp
  src/client_trust.cpp src/client_session.cpp src/client_device_access.cpp
  src/account_pairing.cpp src/client_pairing.cpp src/account_sharing.cpp src/client_sharing.cpp src/shared_records.cpp src/shared_transport.cpp src/rendezvous.cpp src/client_rendezvous.cpp
  src/cloud_failure.cpp src/account_cloud.cpp src/cloud_client.cpp src/cloudkit_credentials.cpp)
# The account service's web sign-in callback page: an https address whose
# path is "/app/auth/callback" on the service's web host.
set(QUADREL_WEB_CALLBACK_URL "https://quadrel.invalid/app/auth/callback" CACHE STRING
  "The account service's web sign-in callback page")
if(NOT QUADREL_WEB_CALLBACK_URL MATCHES "^https://[^/?#@]+/app/auth/callback$")
  message(FATAL_ERROR "QUADREL_WEB_CALLBACK_URL must be an https address whose path is /app/auth/callback")
endif()
target_compile_definitions(quadrel_connectivity_impl PRIVATE
  "QUADREL_WEB_CALLBACK_URL=\"${QUADREL_WEB_CALLBACK_URL}\"")
zelvan_test(connectivity_client_tests
  SOURCES src/client_test.cpp src/client_idle_test.cpp src/client_rendezvous_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
zelvan_test(connectivity_account_tests
  SOURCES src/account_test.cpp src/account_rendezvous_test.cpp src/client_login_test.cpp src/account_browser_test.cpp src/client_browser_test.cpp
    src/client_session_test.cpp src/client_device_access_test.cpp src/client_pairing_test.cpp
    src/account_sharing_test.cpp src/client_sharing_test.cpp src/account_inbox_test.cpp src/client_processing_open_test.cpp
    src/client_sync_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
zelvan_test(connectivity_shared_tests
  SOURCES src/shared_records_test.cpp src/shared_transport_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
zelvan_test(connectivity_cloud_tests
  SOURCES src/account_cloud_test.cpp src/cloud_client_test.cpp src/cloud_ask_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)

# The connectivity state of a signed-in session.
target_sources(quadrel_connectivity_impl PRIVATE src/client_connectivity.cpp)
zelvan_test(connectivity_state_tests
  SOURCES src/client_connectivity_test.cpp src/client_reachability_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)

# STUN host names resolved over HTTPS when the system's resolver gives
# nothing: the resolver is a setting, the HTTPS URL of a JSON endpoint.
set(QUADREL_DOH_RESOLVER_URL "https://cloudflare-dns.com/dns-query" CACHE STRING
  "The HTTPS URL of the JSON DNS-over-HTTPS resolver")
if(NOT QUADREL_DOH_RESOLVER_URL MATCHES "^https://[^/?#@]+/")
  message(FATAL_ERROR "QUADREL_DOH_RESOLVER_URL must be an https address")
endif()
target_sources(quadrel_connectivity_impl PRIVATE src/client_dns.cpp src/stun.cpp)
target_compile_definitions(quadrel_connectivity_impl PRIVATE
  "QUADREL_DOH_RESOLVER_URL=\"${QUADREL_DOH_RESOLVER_URL}\"")
zelvan_test(connectivity_dns_tests
  SOURCES src/client_dns_test.cpp src/stun_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
zelvan_test(connectivity_config_tests
  SOURCES src/connectivity_config_test.cpp
  LIBS quadrel_connectivity_impl)
