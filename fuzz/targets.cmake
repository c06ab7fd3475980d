# The fuzz targets, shared by fuzz/CMakeLists.txt (which builds them with clang and libFuzzer)
# and the main build (which runs each briefly as a test). Each target is <name>_fuzz built from
# <name>.cpp, seeded from corpus/<name>/.
set(REMOTE_FUZZ_TARGETS
    uuid_parse
    endpoint_id
    connection_fields
    doc_load
    doc_merge
    action_decode
    automation_request
    terminal_feed
    rfb_handshake
    rfb_update
    rfb_hextile
    rfb_zlib
    rfb_zrle
    rfb_tight
    rfb_cut_text
    h264_decode
    signalling_body
    presence_note
    device_records
    input_message)
