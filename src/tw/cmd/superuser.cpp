#include "tw/cmd/superuser.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/console/console.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"
#include "tw/tools/validation/rules.h"

namespace tw::cmd {

namespace {

using core::App;
using types::Quote;
using Args = std::shared_ptr<std::vector<std::string>>;

constexpr const char* kSuperusers = core::kSuperusersCollectionName;
constexpr const char* kOTPs = "_otps";

bool ValidEmail(const std::string& email) { return !email.empty() && !validation::IsEmail(email); }

void Green(const std::string& line) { console::Write(console::Out(), console::Color::Green, line + "\n"); }

Result<core::CollectionPtr> SuperusersCollection(App& app) {
  auto c = app.FindCachedCollectionByNameOrId(kSuperusers);
  if (!c) return Fail(Errorf("failed to fetch {} collection: {}", Quote(kSuperusers), c.error()));
  return c;
}

// Checks the two arguments of create, upsert and update.
Result<> EmailAndPassword(const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail("missing email and password arguments");
  if (!ValidEmail(args[0])) return Fail("missing or invalid email address");
  return Ok();
}

Result<> SingleEmail(const std::vector<std::string>& args) {
  if (args.empty() || !ValidEmail(args[0])) return Fail("invalid or missing email address");
  return Ok();
}

Result<> Upsert(App& app, const std::vector<std::string>& args) {
  if (auto r = EmailAndPassword(args); !r) return r;
  auto c = SuperusersCollection(app);
  if (!c) return Fail(c.error());
  core::RecordPtr su;
  if (auto found = app.FindAuthRecordByEmail(*c, args[0]); found) {
    su = *found;
  } else {
    su = core::Record::New(*c);
  }
  su->SetEmail(args[0]);
  su->SetPassword(args[1]);
  if (auto r = app.Save(*su); !r) return Fail(Errorf("failed to upsert superuser account: {}", r.error()));
  Green(fmt::format("Successfully saved superuser {}!", Quote(su->Email())));
  return Ok();
}

Result<> Create(App& app, const std::vector<std::string>& args) {
  if (auto r = EmailAndPassword(args); !r) return r;
  auto c = SuperusersCollection(app);
  if (!c) return Fail(c.error());
  auto su = core::Record::New(*c);
  su->SetEmail(args[0]);
  su->SetPassword(args[1]);
  if (auto r = app.Save(*su); !r) return Fail(Errorf("failed to create new superuser account: {}", r.error()));
  Green(fmt::format("Successfully created new superuser {}!", Quote(su->Email())));
  return Ok();
}

Result<> Update(App& app, const std::vector<std::string>& args) {
  if (auto r = EmailAndPassword(args); !r) return r;
  auto su = app.FindAuthRecordByEmail(kSuperusers, args[0]);
  if (!su) return Fail(fmt::format("superuser with email {} doesn't exist", Quote(args[0])));
  (*su)->SetPassword(args[1]);
  if (auto r = app.Save(**su); !r) {
    return Fail(Errorf("failed to change superuser {} password: {}", Quote((*su)->Email()), r.error()));
  }
  Green(fmt::format("Successfully changed superuser {} password!", Quote((*su)->Email())));
  return Ok();
}

Result<> Delete(App& app, const std::vector<std::string>& args) {
  if (auto r = SingleEmail(args); !r) return r;
  auto su = app.FindAuthRecordByEmail(kSuperusers, args[0]);
  if (!su) {
    console::Write(console::Out(), console::Color::Yellow,
                   fmt::format("superuser {} is missing or already deleted\n", Quote(args[0])));
    return Ok();
  }
  if (auto r = app.Delete(**su); !r) {
    return Fail(Errorf("failed to delete superuser {}: {}", Quote((*su)->Email()), r.error()));
  }
  Green(fmt::format("Successfully deleted superuser {}!", Quote((*su)->Email())));
  return Ok();
}

Result<> OTP(App& app, const std::vector<std::string>& args) {
  if (auto r = SingleEmail(args); !r) return r;
  auto su = app.FindAuthRecordByEmail(kSuperusers, args[0]);
  if (!su) return Fail(fmt::format("superuser with email {} doesn't exist", Quote(args[0])));
  const auto& c = (*su)->Collection();
  if (!c->auth.otp.enabled) return Fail("OTP auth is not enabled for the _superusers collection");

  auto otps = app.FindCachedCollectionByNameOrId(kOTPs);
  if (!otps) return Fail(Errorf("failed to create OTP: {}", otps.error()));
  std::string pass = security::RandomStringWithAlphabet(static_cast<size_t>(c->auth.otp.length), "1234567890");
  auto otp = core::Record::New(*otps);
  otp->Set("collectionRef", c->id);
  otp->Set("recordRef", (*su)->id);
  otp->SetPassword(pass);
  if (auto r = app.Save(*otp); !r) return Fail(Errorf("failed to create OTP: {}", r.error()));

  console::Write(console::Out(), console::Color::GreenHeader,
                 fmt::format("Successfully created OTP for superuser {}:\n", Quote((*su)->Email())));
  console::Write(console::Out(), console::Color::None,
                 fmt::format("\n├─ Id:    {}\n├─ Pass:  {}\n└─ Valid: {}s\n\n\n", otp->id, pass, c->auth.otp.duration));
  return Ok();
}

Result<> IPs(App& app, const std::vector<std::string>& args) {
  auto settings = app.Settings().Clone();
  settings->superuserIPs = args;
  if (auto r = app.Save(*settings); !r) return r;
  if (args.empty()) {
    Green("Successfully cleared SuperuserIPs setting!");
    return Ok();
  }
  console::Write(console::Out(), console::Color::GreenHeader, "Successfully updated SuperuserIPs setting:\n");
  for (size_t i = 0; i < args.size(); ++i) {
    console::Write(console::Out(), console::Color::None,
                   fmt::format("{} {}\n", i + 1 == args.size() ? "└─" : "├─", args[i]));
  }
  return Ok();
}

}  // namespace

CLI::App* AddSuperuserCommand(Tidewell& app) {
  CLI::App* cmd = app.AddCommand(app.RootCmd(), "superuser", "Manage superusers");
  // Hidden; its subcommands would inherit the empty group, so they get the
  // group the root's own commands are listed under.
  const std::string listed = cmd->get_group();
  cmd->group("");

  struct Sub {
    const char* name;
    const char* shortText;
    const char* example;
    Result<> (*run)(App&, const std::vector<std::string>&);
  };
  const Sub subs[] = {
      {"upsert", "Creates, or updates if email exists, a single superuser",
       "superuser upsert test@example.com 1234567890", Upsert},
      {"create", "Creates a new superuser", "superuser create test@example.com 1234567890", Create},
      {"update", "Changes the password of a single superuser", "superuser update test@example.com 1234567890", Update},
      {"delete", "Deletes an existing superuser", "superuser delete test@example.com", Delete},
      {"otp", "Creates a new OTP for the specified superuser", "superuser otp test@example.com", OTP},
      {"ips",
       "Updates the superuser IPs whitelist setting (the IPs/subnets arguments must be space separated; leave empty "
       "to clear the whitelist restriction)",
       "superuser ips 127.0.0.1 10.0.0.0/24", IPs},
  };
  for (const auto& s : subs) {
    auto args = std::make_shared<std::vector<std::string>>();
    auto run = s.run;
    CLI::App* sub = app.AddCommand(*cmd, s.name, s.shortText, [&app, args, run]() -> Result<> {
      return run(app, *args);
    });
    sub->add_option("args", *args, "positional arguments")->expected(0, -1);
    sub->group(listed);
    sub->footer(std::string("Example:\n  ") + s.example + "\n");
    app.SilenceUsage(*sub);
  }
  return cmd;
}

}  // namespace tw::cmd
