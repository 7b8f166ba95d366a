#pragma once
// The page shown in place of the web app when it cannot be loaded: the failure's text (always as text,
// never as markup) and a "Try again" button that goes back to the web app.
#include <string>
#include <string_view>

namespace kt {

class OfflinePage {
 public:
  static std::string html(std::string_view errorDescription, std::string_view webAppUrl);
  // & < > " ' written as character references.
  static std::string escape(std::string_view text);
};

}  // namespace kt
