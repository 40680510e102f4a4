#include "tw/cmd/serve.h"

#include <memory>
#include <string>
#include <vector>

#include "tw/apis/serve.h"

namespace tw::cmd {

CLI::App* AddServeCommand(Tidewell& app, const std::string& shortText) {
  struct Flags {
    std::vector<std::string> domains;
    std::vector<std::string> origins{"*"};
    std::string http;
    std::string https;
  };
  auto f = std::make_shared<Flags>();
  std::string text =
      shortText.empty() ? "Starts the web server (default to 127.0.0.1:8090 if no domain is specified)" : shortText;
  CLI::App* cmd = app.AddCommand(app.RootCmd(), "serve", text, [&app, f]() -> Result<> {
    apis::ServeConfig cfg;
    cfg.ShowStartBanner = false;
    cfg.HttpAddr = f->http;
    cfg.HttpsAddr = f->https;
    if (!f->domains.empty()) {
      if (cfg.HttpAddr.empty()) cfg.HttpAddr = "0.0.0.0:80";
      if (cfg.HttpsAddr.empty()) cfg.HttpsAddr = "0.0.0.0:443";
    } else if (cfg.HttpAddr.empty()) {
      cfg.HttpAddr = "127.0.0.1:8090";
    }
    cfg.CertificateDomains = f->domains;
    cfg.AllowedOrigins = f->origins;
    return apis::Serve(app, cfg);
  });
  cmd->add_option("domains", f->domains, "domain(s)")->expected(0, -1);
  cmd->add_option("--origins", f->origins, "CORS allowed domain origins list")->delimiter(',')->capture_default_str();
  cmd->add_option("--http", f->http,
                  "TCP address to listen for the HTTP server\n(if domain args are specified - default to 0.0.0.0:80, "
                  "otherwise - default to 127.0.0.1:8090)");
  cmd->add_option("--https", f->https,
                  "TCP address to listen for the HTTPS server\n(if domain args are specified - default to "
                  "0.0.0.0:443, otherwise - default to empty string, aka. no TLS)\nThe incoming HTTP traffic also "
                  "will be auto redirected to the HTTPS version");
  app.SilenceUsage(*cmd);
  return cmd;
}

}  // namespace tw::cmd
