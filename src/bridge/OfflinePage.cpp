/*
 * Builds the offline page as one HTML string. Outside text enters it by two routes: through
 * escape() where it stands as element text, and through singleQuotedInAttribute() where the
 * button's script needs the app's URL. waitingLine() returns plain text and html() escapes the
 * finished line, so escaping any part earlier would show character references to the user.
 */
#include "bridge/OfflinePage.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/HtmlText.h"

namespace kt {

std::string OfflinePage::escape(std::string_view text) {
  return htmlEscape(text);
}

// The URL as a single-quoted script string inside the double-quoted onclick attribute: backslash escapes
// for the script, character references for the attribute (a single quote needs none there).
static std::string singleQuotedInAttribute(std::string_view text) {
  // Working byte by byte keeps UTF-8 intact: the characters changed here are ASCII, and the bytes
  // of a multi-byte character are not. For example, it's becomes 'it\'s'.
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

std::string OfflinePage::waitingLine(const nlohmann::json& session) {
  std::string line;
  if (auto at = session.find("startedAt"); at != session.end() && at->is_number_integer()) {
    const time_t secs = time_t(at->get<int64_t>() / 1000);
    std::tm tm{};
    char buf[64] = "";
    if (localtime_r(&secs, &tm)) std::strftime(buf, sizeof buf, "%e %b %Y, %H:%M", &tm);
    // %e pads a one-digit day with a space, so " 5 Mar" loses its first character. If the time
    // could not be converted, buf is still empty and so is the line.
    line = buf[0] == ' ' ? buf + 1 : buf;
  }
  if (auto ms = session.find("durationMs"); ms != session.end() && ms->is_number() && ms->get<double>() > 0) {
    // Rounded to the nearest second, with no hours field: 3725400 ms gives 3725 s, shown as 62:05.
    const long long s = std::llround(ms->get<double>() / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    line += std::string(line.empty() ? "" : " \u00B7 ") + buf;
  }
  std::string why = "Waiting to be sent";
  if (auto upload = session.find("upload"); upload != session.end() && upload->is_object()) {
    const std::string stage = upload->value("stage", "");
    const auto error = upload->find("error");
    if (stage == "needs_login") why = "Sign in again to send it";
    // A stored error text replaces the standard wording in these two stages only; in other stages
    // the error is ignored.
    if ((stage == "failed" || stage == "needs_login") && error != upload->end() && error->is_string())
      why = error->get<std::string>();
  }
  return line + (line.empty() ? "" : " \u2014 ") + why;
}

std::string OfflinePage::html(std::string_view errorDescription, std::string_view webAppUrl,
                              const nlohmann::json& waiting) {
  std::string out;
  out +=
      "<body style=\"background:#0b0f17;color:#e5e7eb;font:15px -apple-system, system-ui, sans-serif;"
      "display:grid;place-items:center;height:90vh;text-align:center\"><div>";
  out += "<h2>Can't reach Kestrio Tallywick</h2>";
  out += "<p>" + escape(errorDescription) + "</p>";
  out += "<p>Recordings you make are kept on this computer and sent when you're back online.</p>";
  if (waiting.is_array() && !waiting.empty()) {
    out += "<h3>Waiting to be saved</h3><ul id=\"waiting\" style=\"list-style:none;padding:0\">";
    for (const auto& session : waiting) {
      // Entries that are not objects are skipped, since waitingLine() looks fields up by name.
      if (session.is_object()) out += "<li>" + escape(waitingLine(session)) + "</li>";
    }
    out += "</ul>";
  }
  out +=
      "<button style=\"padding:10px 18px;border-radius:10px;border:0;background:#6366f1;color:#fff;"
      "font:inherit\" onclick=\"location.href=" +
      singleQuotedInAttribute(webAppUrl) + "\">Try again</button>";
  out += "</div></body>";
  return out;
}

}  // namespace kt
