// Router<T>: a tree of route groups and routes, each with middlewares (hook
// handlers with ids and priorities), compiled once by BuildMux into the
// server's handler. T is the request event type (a router::Event); the
// event initialiser fills what T adds to it for each request.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/hook/hook.h"
#include "tw/tools/http/response.h"
#include "tw/tools/router/event.h"
#include "tw/tools/router/pattern.h"
#include "tw/tools/router/rereadable.h"

namespace tw::router {

template <class T>
using Action = std::function<Result<>(T&)>;

template <class T>
class RouterGroup;

namespace detail {
// Removes the bound middlewares with these ids and excludes the ids.
template <class T>
void UnbindFrom(std::vector<hook::Handler<T>>& mws, std::set<std::string, std::less<>>& excluded,
                const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    std::erase_if(mws, [&](const hook::Handler<T>& h) { return h.Id == id; });
    excluded.insert(id);
  }
}
template <class T>
void BindTo(std::vector<hook::Handler<T>>& mws, std::set<std::string, std::less<>>& excluded,
            std::vector<hook::Handler<T>> handlers) {
  for (auto& h : handlers) {
    if (!h.Id.empty()) {
      excluded.erase(h.Id);
      // Binding an id again replaces the earlier handler at its place.
      bool replaced = false;
      for (auto& m : mws) {
        if (m.Id == h.Id) {
          m = h;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    mws.push_back(std::move(h));
  }
}
}  // namespace detail

template <class T>
class Route {
 public:
  std::string Method;
  std::string Path;
  Action<T> Handler;
  std::vector<hook::Handler<T>> Middlewares;
  std::set<std::string, std::less<>> excluded;

  Route& Bind(std::vector<hook::Handler<T>> handlers) {
    detail::BindTo(Middlewares, excluded, std::move(handlers));
    return *this;
  }
  Route& Bind(hook::Handler<T> h) { return Bind(std::vector<hook::Handler<T>>{std::move(h)}); }
  Route& BindFunc(hook::HandlerFunc<T> fn) { return Bind(hook::Handler<T>{std::move(fn), {}, 0}); }
  Route& Unbind(const std::vector<std::string>& ids) {
    detail::UnbindFrom(Middlewares, excluded, ids);
    return *this;
  }
};

template <class T>
class RouterGroup {
 public:
  using Child = std::variant<std::unique_ptr<RouterGroup>, std::unique_ptr<Route<T>>>;

  std::string Prefix;
  std::vector<hook::Handler<T>> Middlewares;
  std::vector<Child> children;
  std::set<std::string, std::less<>> excluded;

  RouterGroup& Group(std::string prefix) {
    auto g = std::make_unique<RouterGroup>();
    g->Prefix = std::move(prefix);
    RouterGroup& ref = *g;
    children.emplace_back(std::move(g));
    return ref;
  }

  Route<T>& AddRoute(std::string method, std::string path, Action<T> action) {
    auto r = std::make_unique<Route<T>>();
    r->Method = std::move(method);
    r->Path = std::move(path);
    r->Handler = std::move(action);
    Route<T>& ref = *r;
    children.emplace_back(std::move(r));
    return ref;
  }
  Route<T>& Any(std::string path, Action<T> a) { return AddRoute("", std::move(path), std::move(a)); }
  Route<T>& GET(std::string path, Action<T> a) { return AddRoute("GET", std::move(path), std::move(a)); }
  Route<T>& POST(std::string path, Action<T> a) { return AddRoute("POST", std::move(path), std::move(a)); }
  Route<T>& PUT(std::string path, Action<T> a) { return AddRoute("PUT", std::move(path), std::move(a)); }
  Route<T>& PATCH(std::string path, Action<T> a) { return AddRoute("PATCH", std::move(path), std::move(a)); }
  Route<T>& DELETE(std::string path, Action<T> a) { return AddRoute("DELETE", std::move(path), std::move(a)); }
  Route<T>& HEAD(std::string path, Action<T> a) { return AddRoute("HEAD", std::move(path), std::move(a)); }
  Route<T>& OPTIONS(std::string path, Action<T> a) { return AddRoute("OPTIONS", std::move(path), std::move(a)); }
  Route<T>& SEARCH(std::string path, Action<T> a) { return AddRoute("SEARCH", std::move(path), std::move(a)); }

  RouterGroup& Bind(std::vector<hook::Handler<T>> handlers) {
    detail::BindTo(Middlewares, excluded, std::move(handlers));
    return *this;
  }
  RouterGroup& Bind(hook::Handler<T> h) { return Bind(std::vector<hook::Handler<T>>{std::move(h)}); }
  RouterGroup& BindFunc(hook::HandlerFunc<T> fn) { return Bind(hook::Handler<T>{std::move(fn), {}, 0}); }

  // Removes the middlewares with these ids here and in every current child,
  // and excludes the ids here and there, so that middlewares bound above
  // with these ids are skipped for them too.
  RouterGroup& Unbind(const std::vector<std::string>& ids) {
    detail::UnbindFrom(Middlewares, excluded, ids);
    for (auto& c : children) {
      if (auto* g = std::get_if<std::unique_ptr<RouterGroup>>(&c)) {
        (*g)->Unbind(ids);
      } else {
        std::get<std::unique_ptr<Route<T>>>(c)->Unbind(ids);
      }
    }
    return *this;
  }

  // Whether a route with this method (any when empty) and full path exists;
  // a final "/{name...}" counts as "/" on both sides.
  bool HasRoute(std::string_view method, std::string_view path) const {
    return HasRouteUnder("", method, NormalizeTail(path), false);
  }

  // Whether a route without a method has this full path (same rule for a
  // final "/{name...}").
  bool HasAnyMethodRoute(std::string_view path) const { return HasRouteUnder("", "", NormalizeTail(path), true); }

 private:
  static std::string NormalizeTail(std::string_view path) {
    std::string p(path);
    if (p.ends_with("...}")) {
      auto open = p.rfind("/{");
      if (open != std::string::npos) p.resize(open + 1);
    }
    return p;
  }

  bool HasRouteUnder(const std::string& prefix, std::string_view method, const std::string& path,
                     bool methodless) const {
    std::string base = prefix + Prefix;
    for (const auto& c : children) {
      if (auto* g = std::get_if<std::unique_ptr<RouterGroup>>(&c)) {
        if ((*g)->HasRouteUnder(base, method, path, methodless)) return true;
        continue;
      }
      const auto& r = *std::get<std::unique_ptr<Route<T>>>(c);
      if (methodless && !r.Method.empty()) continue;
      if (!method.empty() && r.Method != method) continue;
      if (NormalizeTail(base + r.Path) == path) return true;
    }
    return false;
  }
};

template <class T>
class Router : public RouterGroup<T> {
 public:
  // Fills what T adds to the router's event for one request (the app, ...).
  using EventInit = std::function<void(T&)>;

  explicit Router(EventInit init = {}) : init_(std::move(init)) {}

  // Compiles the tree into the server's handler. Adds a catch-all JSON 404
  // route for "/" and any method when the tree has none, so that every
  // request runs the middlewares (CORS preflights included), also beside a
  // "GET /{path...}" route. Fails on invalid or conflicting patterns.
  Result<http::Handler> BuildMux() {
    if (!this->HasAnyMethodRoute("/")) {
      this->Any("/", [](T&) -> Result<> { return Fail(NewNotFoundError().ToError()); });
    }
    auto table = std::make_shared<Table>();
    table->init = init_;
    std::vector<const RouterGroup<T>*> chain;
    if (auto r = Collect(*this, "", chain, *table); !r) return Fail(r.error());
    return http::Handler([table](http::Request& req, http::ResponseWriter& w) { table->Serve(req, w); });
  }

 private:
  struct Compiled {
    std::unique_ptr<hook::Hook<T>> hook;
    Action<T> action;
  };

  struct Table {
    Mux mux;
    std::vector<Compiled> routes;
    EventInit init;

    void Serve(http::Request& req, http::ResponseWriter& w) {
      // The body can be read again by every handler of the chain; what it
      // kept (memory, a temporary file) goes when the request ends.
      auto body = std::make_shared<RereadableReadCloser>(req.body);
      req.body = body;
      struct CloseBody {
        std::shared_ptr<RereadableReadCloser> b;
        ~CloseBody() { (void)b->Close(); }
      } closeBody{body};
      ResponseWriter rw(w);
      T ev;
      ev.Attach(rw, req);
      if (init) init(ev);

      // Paths with "." / ".." segments or repeated slashes are redirected
      // to their clean form, so wildcard values never carry them.
      if (req.method != "CONNECT") {
        std::string clean = CleanPath(req.path);
        if (clean != req.path) {
          std::string target = clean;
          if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
          (void)ev.Redirect(301, target);
          return;
        }
      }
      Match m;
      if (!mux.Find(req.method, req.path, m)) {
        ApiError err = m.allowed.empty() ? NewNotFoundError() : NewApiError(405);
        if (!m.allowed.empty()) rw.Header().Set("Allow", AllowText(m.allowed));
        ErrorHandler(ev, err.ToError());
        return;
      }
      for (auto& [k, v] : m.values) req.SetPathValue(k, std::move(v));
      const Compiled& route = routes[size_t(m.id)];
      const Action<T>& action = route.action;
      auto r = route.hook->TriggerWith(ev, [&action](T& e) { return action(e); });
      if (!r) ErrorHandler(ev, r.error());
    }

    static std::string AllowText(std::vector<std::string> methods) {
      std::set<std::string> uniq;
      for (auto& m : methods) {
        if (m == "GET") uniq.insert("HEAD");
        uniq.insert(std::move(m));
      }
      std::string out;
      for (const auto& m : uniq) {
        if (!out.empty()) out += ", ";
        out += m;
      }
      return out;
    }
  };

  static bool Skipped(const std::string& id, const std::set<std::string, std::less<>>& holder,
                      const RouterGroup<T>& own, const Route<T>& r) {
    return holder.contains(id) || own.excluded.contains(id) || r.excluded.contains(id);
  }

  static Result<> Collect(const RouterGroup<T>& g, const std::string& prefix, std::vector<const RouterGroup<T>*>& chain,
                          Table& table) {
    chain.push_back(&g);
    std::string base = prefix + g.Prefix;
    for (const auto& c : g.children) {
      if (auto* sub = std::get_if<std::unique_ptr<RouterGroup<T>>>(&c)) {
        if (auto r = Collect(**sub, base, chain, table); !r) return r;
        continue;
      }
      const Route<T>& route = *std::get<std::unique_ptr<Route<T>>>(c);
      Compiled compiled{std::make_unique<hook::Hook<T>>(), route.Handler};
      for (const auto* holder : chain) {
        for (const auto& mw : holder->Middlewares) {
          if (!mw.Id.empty() && Skipped(mw.Id, holder->excluded, g, route)) continue;
          compiled.hook->Bind(mw);
        }
      }
      // The route's own middlewares were bound after any exclusion above it.
      for (const auto& mw : route.Middlewares) {
        if (!mw.Id.empty() && route.excluded.contains(mw.Id)) continue;
        compiled.hook->Bind(mw);
      }
      std::string pattern = base + route.Path;
      if (!route.Method.empty()) pattern = route.Method + " " + pattern;
      if (auto r = table.mux.Add(pattern, int(table.routes.size())); !r) return r;
      table.routes.push_back(std::move(compiled));
    }
    chain.pop_back();
    return Ok();
  }

  EventInit init_;
};

}  // namespace tw::router
