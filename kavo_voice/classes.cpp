// The list of the module's classes, in the order module initialisation adds them.
#include "kavo_voice/classes.h"

#include "kavo_voice/audio/apm_config.h"
#include "kavo_voice/audio/decoder.h"
#include "kavo_voice/audio/decoder_config.h"
#include "kavo_voice/audio/encoder.h"
#include "kavo_voice/audio/encoder_config.h"
#include "kavo_voice/audio/gain_controller_version.h"
#include "kavo_voice/audio/jitter_stats.h"
#include "kavo_voice/audio/noise_suppression_level.h"
#include "kavo_voice/audio/pipeline.h"
#include "kavo_voice/audio/vad_config.h"
#include "kavo_voice/audio/vad_sensitivity.h"
#include "kavo_voice/cipher/cipher.h"
#include "kavo_voice/rooms/connection_stats.h"
#include "kavo_voice/rooms/pool.h"
#include "kavo_voice/rooms/room.h"
#include "kavo_voice/rooms/datagram.h"
#include "kavo_voice/rooms/datagram_stream.h"
#include "kavo_voice/rooms/rpc_stream.h"
#include "kavo_voice/cipher/crypto_peer_status.h"
#include "kavo_voice/token_generator.h"

namespace kavo_voice {

// Each entry pairs an attribute name with the factory that builds its class, so no class exists
// until module initialisation calls the factory. A factory may build other classes first:
// KavoApmConfig's builds both APM enumerations before their own entries come up later in this
// list.
const std::vector<RegisteredClass>& registered_classes() {
    // A function-local static, initialised once on the first call in a thread-safe way by the
    // language, so every caller gets the same vector. An entry's position fixes its place among
    // the module's attributes and in __all__.
    static const std::vector<RegisteredClass> classes = {
        {"KavoConnectionPool", &connection_pool_type},
        {"KavoRoom", &room_type},
        {"KavoConnectionStats", &connection_stats_type},
        {"KavoDatagram", &datagram_type},
        {"KavoDatagramStream", &datagram_stream_type},
        {"KavoRpcStream", &rpc_stream_type},
        {"KavoEncoder", &encoder_type},
        {"KavoDecoder", &decoder_type},
        {"KavoAudioEncoderConfig", &encoder_config_type},
        {"KavoAudioDecoderConfig", &decoder_config_type},
        {"KavoJitterStats", &jitter_stats_type},
        {"KavoPipeline", &pipeline_type},
        {"KavoVadConfig", &vad_config_type},
        {"KavoVadSensitivity", &vad_sensitivity_type},
        {"KavoApmConfig", &apm_config_type},
        {"KavoNoiseSuppressionLevel", &noise_suppression_level_type},
        {"KavoGainControllerVersion", &gain_controller_version_type},
        {"KavoTokenGenerator", &token_generator_type},
        {"KavoCipher", &cipher_type},
        {"KavoCryptoPeerStatus", &crypto_peer_status_type},
    };
    return classes;
}

}  // namespace kavo_voice
