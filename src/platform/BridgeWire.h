#pragma once
// The messages between the web process extension and the web view for the bridge channel "nt".
// Call (extension -> view), GVariant "(bss)": is the sending frame the main frame, the frame's URI, the
// message body as JSON text ("" when the page's value has no JSON form).
// Reply (view -> extension), GVariant "(bs)": true and the value as JSON text ("" for no value), or
// false and the error message.
namespace kt::bridgewire {

inline constexpr const char* MESSAGE_NAME = "nt";
inline constexpr const char* CALL_FORMAT = "(bss)";
inline constexpr const char* REPLY_FORMAT = "(bs)";
inline constexpr const char* MODULE_FILE = "libkt_webext.so";

}  // namespace kt::bridgewire
