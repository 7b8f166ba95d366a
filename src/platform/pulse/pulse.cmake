# Audio capture through the PulseAudio client API (PulseAudio, or PipeWire's pulse server).
kt_add_library(kt_platform_pulse SOURCES pulse/PulseAudioCapture.cpp LINKS kt_platform_core PkgConfig::PULSE)
