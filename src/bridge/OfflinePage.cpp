#include "bridge/OfflinePage.h"

#include "core/HtmlText.h"

namespace kt {

std::string OfflinePage::escape(std::string_view text) {
  return htmlEscape(text);
}

// The URL as a single-quoted script string inside the double-quoted onclick attribute: backslash escapes
// for the script, character references for the attribute (a single quote needs none there).
static std::string singleQuotedInAttribute(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else {
      out += OfflinePage::escape(std::string_view(&c, 1));
    }
  }
  return out + "'";
}

std::string OfflinePage::html(std::string_view errorDescription, std::string_view webAppUrl) {
  std::string out;
  out +=
      "<body style=\"background:#0b0f17;color:#e5e7eb;font:15px -apple-system, system-ui, sans-serif;"
      "display:grid;place-items:center;height:90vh;text-align:center\"><div>";
  out += "<h2>Can't reach Kestrio Tallywick</h2>";
  out += "<p>" + escape(errorDescription) + "</p>";
  out += "<p>Recordings you make are kept on this computer and sent when you're back online.</p>";
  out +=
      "<button style=\"padding:10px 18px;border-radius:10px;border:0;background:#6366f1;color:#fff;"
      "font:inherit\" onclick=\"location.href=" +
      singleQuotedInAttribute(webAppUrl) + "\">Try again</button>";
  out += "</div></body>";
  return out;
}

}  // namespace kt
