# Echo cancellation through the WebRTC audio processing library (Debian: libwebrtc-audio-processing-dev).
kt_add_library(kt_platform_webrtc
  SOURCES webrtc/WebRtcEchoCanceller.cpp LINKS kt_platform_core PkgConfig::WEBRTC_AUDIO)
