# The sound server's record streams (source outputs), for meeting detection without window titles.
kt_add_library(kt_platform_streams SOURCES pulse/PulseRecordStreamList.cpp LINKS kt_platform_core PkgConfig::PULSE)
