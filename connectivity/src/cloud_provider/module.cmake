# The cloud provider adapters: sessions, requests, Google Drive and OneDrive
# objects, the checks of what the providers answer, listings page by page;
# iCloud through CloudKit below icloud/, garbage collection below garbage/.
target_sources(quadrel_connectivity_impl PRIVATE src/cloud_provider/provider.cpp src/cloud_provider/requests.cpp
  src/cloud_provider/field_checks.cpp src/cloud_provider/objects.cpp src/cloud_provider/listing.cpp
  src/cloud_provider/icloud/answers.cpp src/cloud_provider/icloud/request.cpp
  src/cloud_provider/icloud/records.cpp src/cloud_provider/icloud/lookup.cpp
  src/cloud_provider/icloud/assets.cpp src/cloud_provider/icloud/upload.cpp
  src/cloud_provider/garbage/delete_objects.cpp src/cloud_provider/upload.cpp)
zelvan_test(connectivity_cloud_provider_tests
  SOURCES src/cloud_provider/provider_test.cpp src/cloud_provider/requests_test.cpp src/cloud_provider/objects_test.cpp
    src/cloud_provider/icloud/answers_test.cpp src/cloud_provider/icloud/request_test.cpp
    src/cloud_provider/icloud/records_test.cpp src/cloud_provider/icloud/assets_test.cpp
    src/cloud_provider/icloud/upload_test.cpp src/cloud_provider/listing_test.cpp
    src/cloud_provider/garbage/delete_objects_test.cpp src/cloud_provider/upload_test.cpp
  LIBS quadrel_connectivity_impl connectivity_testing)
