# WebSocket client on Boost.Beast + OpenSSL (one translation unit: slow to compile).
kt_add_library(kt_platform_websocket
  SOURCES beast/BeastWebSocketConnector.cpp
  LINKS kt_platform_core Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
