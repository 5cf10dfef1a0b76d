/*
 * qo_runtime.c - the whole Qo runtime as one C source.
 *
 * qob compiles this file into every program, so each family's sources are
 * included here in dependency order. File-local names carry a family prefix
 * so that they cannot collide in this single translation unit.
 */

/* Before any system header: the runtime uses GNU and POSIX extensions
 * (RTLD_DEFAULT, MSG_NOSIGNAL, pipe2, process_vm_readv, ...). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

/* ---- core ---- */
#include "core/alloc.c"
#include "core/slab.c"
#include "core/container.c"
#include "core/list.c"
#include "core/map.c"
#include "core/arena.c"
#include "core/text_buf.c"
#include "core/word_kind.c"
#include "core/str_build.c"
#include "core/str_search.c"
/* <core: split/format/join> */
#include "core/str_split.c"
#include "core/str_format.c"
#include "core/str_join.c"
/* </core: split/format/join> */
/* <core: numbers> */
#include "core/numbers.c"
/* </core: numbers> */
/* <core: system> */
#include "core/console.c"
#include "core/files.c"
#include "core/process.c"
#include "core/env_args.c"
#include "core/url.c"
/* </core: system> */
/* <core: state> */
#include "core/state.c"
#include "core/uuid.c"
#include "core/hash.c"
#include "core/key_index.c"
/* </core: state> */
/* <core: json> */
#include "core/json_write.c"
#include "core/json_number.c"
#include "core/json_parse.c"
#include "core/json_text.c"
/* </core: json> */

/* ---- http ---- */
/* <http: server> */
#include "http/http_handlers.c"
#include "http/http_result.c"
#include "http/http_wire.c"
#include "http/http_server.c"
/* </http: server> */
/* <http: client> */
#include "http/http_client.c"
#include "http/html_charref.c"
#include "http/html_sanitize.c"
/* </http: client> */

/* ---- crypto ---- */
/* <crypto> */
#include "crypto/bin.c"
#include "crypto/hex.c"
#include "crypto/base64.c"
#include "crypto/sha256.c"
#include "crypto/hmac.c"
#include "crypto/sha3.c"
#include "crypto/pq.c"
#include "crypto/hybrid.c"
#include "crypto/aead.c"
/* </crypto> */

/* ---- time ---- */
/* <time> */
#include "time/time_objects.c"
#include "time/civil.c"
#include "time/clock.c"
#include "time/instant.c"
#include "time/zones.c"
#include "time/calendar.c"
#include "time/cal_format.c"
#include "time/local_date.c"
#include "time/rhythm.c"
/* </time> */

/* ---- llm ---- */
/* <llm> */
#include "llm/llm_reply.c"
#include "llm/llm_chain.c"
#include "llm/llm_tools.c"
#include "llm/llm_vision.c"
/* </llm> */

/* ---- mevrid ---- */
/* <mevrid> */
#include "mevrid/graph_store.c"
#include "mevrid/graph_index.c"
#include "mevrid/graph_layers.c"
#include "mevrid/graph_events.c"
#include "mevrid/graph_json.c"
#include "mevrid/graph_maps.c"
#include "mevrid/graph_queries.c"
#include "mevrid/graph_embed.c"
#include "mevrid/graph_nodes.c"
#include "mevrid/graph_keys.c"
#include "mevrid/graph_snapshot.c"
#include "mevrid/graph_activate.c"
#include "mevrid/graph_decay.c"
#include "mevrid/graph_views.c"
#include "mevrid/graph_file.c"
/* </mevrid> */

/* ---- korvan ---- */
/* <korvan> */
#include "korvan/vyr_identity.c"
#include "korvan/korvan_channels.c"
#include "korvan/korvan_send.c"
#include "korvan/korvan_relations.c"
#include "korvan/korvan_activate.c"
#include "korvan/korvan_events.c"
/* </korvan> */

/* ---- telemetry ---- */
/* <telemetry> */
#include "telemetry/otlp_ids.c"
#include "telemetry/otlp_ring.c"
#include "telemetry/otlp_records.c"
#include "telemetry/otlp_export.c"
/* </telemetry> */
