// The signed-in page until the full dashboard lands: the banners, sign-out,
// the password form and the certificate form, each with the CSRF token.
#include "admin/console.hpp"
#include "admin/pages.hpp"

namespace admin {

http::Response dashboard(AppState& state, std::string_view csrf, std::optional<std::string> ok,
                         std::optional<std::string> err, int status) {
  const std::string token = "<input type=hidden name=csrf value=\"" + pages::esc(csrf) + "\">";
  std::string body = "<header><h1>" + pages::esc(login_heading(state.data_dir)) +
                     "</h1><form class=inline method=post action=/admin/logout>" + token +
                     "<button class=plain>Sign out</button></form></header>";
  body += pages::banners(ok, err);
  body += "<h2 class=gap>HTTPS certificate</h2><section><p>";
  body += state.custom_cert() ? "Serving the uploaded certificate."
                              : "Serving the self-signed certificate.";
  body += "</p><form method=post action=/admin/certificate enctype=multipart/form-data>" + token +
          "<label for=cert>Certificate (PEM)</label><input type=file id=cert name=cert>"
          "<label for=key>Private key (PEM)</label><input type=file id=key name=key>"
          "<button>Upload</button></form><form method=post action=/admin/certificate/remove>" +
          token + "<button class=plain>Remove</button></form></section>";
  body += "<h2 class=gap>Admin password</h2><section><form method=post action=/admin/password>" +
          token +
          "<label for=cur>Current password</label><input type=password id=cur name=current "
          "autocomplete=current-password required><label for=npw>New password</label><input "
          "type=password id=npw name=password autocomplete=new-password required><label "
          "for=npw2>New password again</label><input type=password id=npw2 name=confirm "
          "autocomplete=new-password required><button>Change password</button></form></section>";
  return http::html(status, pages::frame("Mirravane admin", pages::kConsoleCss, body));
}

}  // namespace admin
