// The parts of webrtc-audio-processing 2.1 the interface uses.
#pragma once

#include <api/audio/audio_processing.h>
#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_control.h>
