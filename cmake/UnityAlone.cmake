# Sources that keep a translation unit of their own in a unity build: each
# shares a name at namespace scope (a helper, a constant, a using-declaration)
# with a neighbour of its module, which one unit cannot hold twice, or (GCC)
# a type of its own unnamed namespace that GCC would take for a header's.
# A source needs no entry for a name that starts a line (FastBuild.cmake
# groups sources by the names they declare), only for a clash that such a
# line does not show.
set(ZELVAN_UNITY_ALONE
  apps/desktop/host/audio/desktop_audio_channel.cpp
  apps/desktop/ui/src/attachments/desktop_attachments_engine_test.cpp
  apps/desktop/ui/src/devices/desktop_jobs_client_test.cpp
  apps/desktop/ui/src/devices/desktop_jobs_test.cpp
  apps/desktop/ui/src/devices/devices_screen.cpp
  apps/desktop/ui/src/devices/legacy_recovery_review.cpp
  apps/desktop/ui/src/engine/cooperative_work.cpp
  core/src/cloud_sync/integration_requests.cpp
  core/src/cloud_sync/sync_command.cpp
  core/src/direct_records/record_command.cpp
  notebook/src/audio_tracks/audio_actions.cpp
  notebook/src/audio_tracks/voice_jobs.cpp
  notebook/src/cloud_sync/cloud_records.cpp
  notebook/src/cloud_sync/control_records.cpp
  notebook/src/cloud_sync/incoming.cpp
  notebook/src/cloud_sync/integrations_store.cpp
  notebook/src/cloud_sync/secrets.cpp
  notebook/src/desktop_jobs/job_request.cpp
  notebook/src/direct/conflicts.cpp
  notebook/src/exports/pdf_map.cpp
  notebook/src/fleet_pairing/fleet_command.cpp
  notebook/src/generation_inputs/image_transfer.cpp
  notebook/src/generation_jobs/generation_command.cpp
  notebook/src/generation_jobs/plan_identity.cpp
  notebook/src/generation_jobs/replanning.cpp
  notebook/src/note_delta/answers.cpp
  notebook/src/notebook_overview/overview_map.cpp
  notebook/src/notebooks/notebook_command.cpp
  notebook/src/search/cache.cpp
  notebook/src/shared_media/media_transfer.cpp
  notebook/src/shared_media/received_media.cpp
  notebook/src/sharing/shared_library.cpp
  notebook/src/summary_synthesis/events_summary.cpp
  notebook/src/transcription_jobs/prepared_audio.cpp
  notebook/src/translations/translation_command.cpp
)
