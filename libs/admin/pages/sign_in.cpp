/*
 * Builds the three pages that need no signed-in session, each wrapped by frame with the console's
 * stylesheet. setup and login place an optional error banner above a form that posts back to the
 * console; setup_elsewhere has no form and only tells the reader where to go.
 */
#include "admin/pages/sign_in.hpp"

#include "admin/auth/password.hpp"
#include "admin/pages/html.hpp"

namespace admin::pages {

std::string setup(const std::optional<std::string>& error) {
  std::string body =
      "<h1>Set up Mirravane</h1><p class=sub>Choose the admin password. You'll need it to "
      "change this room's settings from any computer.</p>";
  body += banners(std::nullopt, error);
  body +=
      "<section><form method=post action=/admin/setup><label for=pw>Password <span "
      "class=hint>(at least ";
  // Taken from the constant, so the page can't state a different minimum than auth defines.
  body += std::to_string(auth::kMinPasswordChars);
  body +=
      " characters)</span></label><input type=password id=pw name=password "
      "autocomplete=new-password required autofocus><label for=pw2>Password again</label><input "
      "type=password id=pw2 name=confirm autocomplete=new-password required><button>Save "
      "password</button></form></section>";
  return frame("Mirravane: set up", kConsoleCss, body);
}

std::string login(const std::optional<std::string>& error, std::string_view heading) {
  // The heading may be free text such as a room name, so it's escaped before it goes in.
  std::string body = "<h1>Mirravane admin</h1><p class=sub>" + esc(heading) + "</p>";
  body += banners(std::nullopt, error);
  body +=
      "<section><form method=post action=/admin/login><label for=pw>Admin password</label><input "
      "type=password id=pw name=password autocomplete=current-password required "
      "autofocus><button>Sign in</button></form></section>";
  return frame("Mirravane: sign in", kConsoleCss, body);
}

// localhost means whichever computer the browser runs on, so the address shown leads to this
// console only on the server itself.
std::string setup_elsewhere(std::uint16_t port) {
  std::string body =
      "<h1>Mirravane isn't set up yet</h1><section><p>For security, the admin password can only "
      "be set <strong>on the room's server computer itself</strong>. On that computer, open "
      "<code>https://localhost:";
  body += std::to_string(port);
  body += "/admin/</code> in a browser.</p></section>";
  return frame("Mirravane: not set up", kConsoleCss, body);
}

}  // namespace admin::pages
