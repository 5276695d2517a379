/*
 * Serves one stylesheet, compiled into the program as a string, to both the console and the
 * download page. style() wraps that text in a fresh response each time and reads no file or shared
 * state, so a change to the look takes a rebuild. The page classes take their colours from a small
 * set of variables, which is how one set of rules covers light and dark.
 */
#include "admin/style.hpp"

#include <string>
#include <string_view>

namespace admin {

namespace {

constexpr std::string_view kCss =
    R"css(:root{--bg:#f4f5f7;--card:#fff;--text:#1d2430;--muted:#5d6878;--line:#d9dde3;--accent:#1f5fbf;--ok:#1d7a3e;--warn:#a15c00;--bad:#b3261e;--on-fill:#fff}
@media (prefers-color-scheme:dark){:root{--bg:#14181e;--card:#1d232b;--text:#e6e9ee;--muted:#9aa4b2;--line:#323a45;--accent:#6ea2ff;--ok:#5cc28a;--warn:#e0a24a;--bad:#f2827a;--on-fill:#10151c}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:760px;margin:0 auto;padding:24px 16px 48px}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:16px;margin:0 0 8px}
.sub{color:var(--muted);margin:0 0 16px}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:18px 20px;margin:16px 0}
section.gap,h2.gap{margin-top:28px}
label{display:block;font-weight:600;margin:12px 0 4px}
.hint{color:var(--muted);font-size:13px;font-weight:400}
input[type=text],input[type=password],input[type=number],select,textarea{width:100%;padding:8px 10px;border:1px solid var(--line);border-radius:6px;background:var(--bg);color:var(--text);font:inherit}
textarea{font:13px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;min-height:120px}
input[type=color]{width:64px;height:36px;padding:0;border:1px solid var(--line);border-radius:6px;background:none}
.row{display:flex;flex-wrap:wrap;gap:16px}
.row>*{flex:1 1 160px}
.check{display:inline-flex;align-items:center;gap:8px;font-weight:400}
button,a.button{display:inline-block;margin-top:14px;padding:8px 16px;border:1px solid var(--accent);border-radius:6px;background:var(--accent);color:var(--on-fill);font:inherit;font-weight:600;text-decoration:none;cursor:pointer}
button.plain,a.other{background:none;color:var(--accent)}
:disabled,[readonly]{opacity:.5;cursor:not-allowed}
.banner{padding:10px 14px;border:1px solid var(--line);border-radius:8px;background:var(--card);margin:12px 0}
.banner.ok{border-color:var(--ok);color:var(--ok)}
.banner.err{border-color:var(--bad);color:var(--bad)}
.banner.warn{border-color:var(--warn);color:var(--warn)}
.status{font-weight:700}
.status.ok{color:var(--ok)}
.status.bad{color:var(--bad)}
img.bg{max-height:200px;max-width:100%;border:1px solid var(--line);border-radius:8px}
form.inline{display:inline}
header{display:flex;justify-content:space-between;align-items:baseline;gap:16px}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
code.pick{user-select:all;padding:2px 6px;border:1px solid var(--line);border-radius:4px;background:var(--bg)}
ul.downloads{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:8px}
p.actions{margin:16px 0 0}
.share-card{max-width:440px;margin:40px auto;padding:28px 24px;text-align:center;background:var(--card);border:1px solid var(--line);border-radius:14px;box-shadow:0 2px 12px rgba(0,0,0,.06)}
.brand-logo{display:block;width:84px;margin:0 auto 12px}
.share-card .eyebrow{color:var(--muted);font-size:14px;margin:0}
.share-card h1{font-size:26px}
.share-card .lead{font-size:17px}
.share-card .actions a,.share-card .actions button{display:block;width:100%;min-height:48px;font-size:16px}
.share-card .banner{text-align:left}
.downloads-block+.downloads-block{border-top:1px solid var(--line);margin-top:20px;padding-top:20px}
.downloads-block ul.downloads{flex-direction:column}
.secondary a.mine{background:none;color:var(--accent)}
.mobile-apps{font-size:14px;color:var(--muted)}
.mobile-apps.here{font-size:15px}
)css";

}  // namespace

// Copies the text into the response body, so a caller may change or move what it gets without
// touching the constant.
http::Response style() {
  http::Response r{200, {}, std::string(kCss)};
  // Browsers refuse a stylesheet of another type on a standards-mode page, so the type is set
  // explicitly.
  r.set("Content-Type", "text/css; charset=utf-8");
  return r;
}

}  // namespace admin
