package main

import (
	"net/http"
	"strings"
	"sync/atomic"
	"time"
)

// control is the test interface under /control/.
//
//	GET  /control/state                  online, sessions, streams, pairings, apps, connect user agent
//	POST /control/pairings/approve       {"id"|"code", "app", "appURL"}
//	POST /control/pairings/expire        {"id"|"code"}
//	POST /control/connect-codes          {"app", "appURL"} -> {"code"}
//	POST /control/devices                {"token"|"tokenHash", "app", "appURL"}: link a device directly
//	POST /control/devices/revoke         {"app"}: forget the app's device token, close its tunnel
//	POST /control/override               {"method", "path", "status", "body", "contentType", "delayMs", "times"}
//	DELETE /control/override             clear every override
//	POST /control/tunnel/drop            close every tunnel session
//	GET  /control/metrics                {"count", "app", "last"}
//	GET  /control/requests               the API requests seen (token hashes only), oldest first
//	DELETE /control/requests             forget them
//	POST /control/config                 {"pairingTTL": "15m", "approveStyle": "query"|"path", "siteURL"}
func (r *relay) control(w http.ResponseWriter, req *http.Request) {
	path := strings.TrimSuffix(strings.TrimPrefix(req.URL.Path, "/control"), "/")
	key := req.Method + " " + path
	switch key {
	case "GET /state":
		r.state(w)
	case "POST /pairings/approve":
		r.approve(w, req, false)
	case "POST /pairings/expire":
		r.approve(w, req, true)
	case "POST /connect-codes":
		var in struct{ App, AppURL string }
		if !decodeBody(w, req, &in) {
			return
		}
		if in.App == "" {
			fail(w, http.StatusBadRequest, "app is required")
			return
		}
		r.mu.Lock()
		a := r.apps[in.App]
		if a == nil {
			a = &app{Name: in.App}
			r.apps[in.App] = a
		}
		if in.AppURL != "" {
			a.URL = in.AppURL
		}
		if a.URL == "" {
			a.URL = "https://" + in.App + ".example.test"
		}
		code := newCode()
		r.connectCodes[code] = in.App
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]string{"code": code})
	case "POST /devices":
		var in struct{ Token, TokenHash, App, AppURL string }
		if !decodeBody(w, req, &in) {
			return
		}
		if in.TokenHash == "" && in.Token != "" {
			in.TokenHash = hashToken(in.Token)
		}
		if in.App == "" || !validHash(in.TokenHash) {
			fail(w, http.StatusBadRequest, "app and token (or tokenHash) are required")
			return
		}
		r.mu.Lock()
		r.linkDevice(in.App, in.AppURL, in.TokenHash, "")
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]string{"app": in.App})
	case "POST /devices/revoke":
		var in struct{ App string }
		if !decodeBody(w, req, &in) {
			return
		}
		r.mu.Lock()
		a := r.apps[in.App]
		n := 0
		if a != nil && a.TokenHash != "" {
			hash := a.TokenHash
			a.TokenHash = ""
			r.saveAppsLocked()
			n = r.closeSessionsLocked(func(s *session) bool { return s.tokenHash == hash })
		}
		r.mu.Unlock()
		if a == nil {
			fail(w, http.StatusNotFound, "no app %q", in.App)
			return
		}
		writeJSON(w, http.StatusOK, map[string]int{"closed": n})
	case "POST /override":
		var o override
		if !decodeBody(w, req, &o) {
			return
		}
		r.mu.Lock()
		r.overrides = append(r.overrides, &o)
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, o)
	case "DELETE /override":
		r.mu.Lock()
		r.overrides = nil
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"cleared": true})
	case "POST /tunnel/drop":
		writeJSON(w, http.StatusOK, map[string]int{"closed": r.dropSessions()})
	case "GET /metrics":
		r.mu.Lock()
		out := map[string]any{"count": r.metricsCount, "app": r.metricsApp, "last": r.lastMetrics}
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, out)
	case "GET /requests":
		r.mu.Lock()
		out := append([]seenRequest{}, r.requests...)
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]any{"items": out})
	case "DELETE /requests":
		r.mu.Lock()
		r.requests = nil
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"cleared": true})
	case "POST /config":
		var in struct{ PairingTTL, ApproveStyle, SiteURL string }
		if !decodeBody(w, req, &in) {
			return
		}
		r.mu.Lock()
		defer r.mu.Unlock()
		if in.PairingTTL != "" {
			d, err := time.ParseDuration(in.PairingTTL)
			if err != nil {
				fail(w, http.StatusBadRequest, "pairingTTL: %v", err)
				return
			}
			r.ttl = d
		}
		switch in.ApproveStyle {
		case "":
		case "query", "path":
			r.approveStyle = in.ApproveStyle
		default:
			fail(w, http.StatusBadRequest, "approveStyle must be query or path")
			return
		}
		if in.SiteURL != "" {
			r.site = in.SiteURL
		}
		writeJSON(w, http.StatusOK, map[string]any{"pairingTTL": r.ttl.String(), "approveStyle": r.approveStyle, "siteURL": r.site})
	default:
		fail(w, http.StatusNotFound, "no such control endpoint: %s", key)
	}
}

func (r *relay) state(w http.ResponseWriter) {
	r.mu.Lock()
	defer r.mu.Unlock()
	now := time.Now()
	pairings := []*pairing{}
	for _, p := range r.pairings {
		p.refresh(now)
		pairings = append(pairings, p)
	}
	apps := []*app{}
	for _, a := range r.apps {
		apps = append(apps, a)
	}
	online := false
	sessionStreams := 0
	for _, s := range r.sessions {
		if !s.yamux.IsClosed() {
			online = true
			sessionStreams += s.yamux.NumStreams()
		}
	}
	writeJSON(w, http.StatusOK, map[string]any{
		"online":           online,
		"sessions":         len(r.sessions),
		"sessionsOpened":   r.sessionsOpened,
		"streamsOpened":    atomic.LoadInt64(&r.streamsOpened),
		"streamsActive":    atomic.LoadInt64(&r.streamsActive),
		"sessionStreams":   sessionStreams,
		"pairings":         pairings,
		"apps":             apps,
		"connectUserAgent": r.connectUA,
		"overrides":        len(r.overrides),
	})
}

// approve approves (or expires) the pairing named by id or code.
func (r *relay) approve(w http.ResponseWriter, req *http.Request, expire bool) {
	var in struct{ ID, Code, App, AppURL string }
	if !decodeBody(w, req, &in) {
		return
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	var p *pairing
	for _, c := range r.pairings {
		if (in.ID != "" && c.ID == in.ID) || (in.Code != "" && c.Code == in.Code) {
			p = c
		}
	}
	if p == nil {
		fail(w, http.StatusNotFound, "no such pairing")
		return
	}
	if expire {
		p.Status = "expired"
		writeJSON(w, http.StatusOK, p)
		return
	}
	p.refresh(time.Now())
	if p.Status != "pending" {
		fail(w, http.StatusConflict, "the pairing is %s", p.Status)
		return
	}
	name := in.App
	if name == "" {
		name = p.AskedApp
	}
	if name == "" {
		fail(w, http.StatusBadRequest, "app is required")
		return
	}
	r.linkDevice(name, in.AppURL, p.TokenHash, p.DeviceName)
	p.Status = "approved"
	p.App = name
	p.AppURL = r.apps[name].URL
	writeJSON(w, http.StatusOK, p)
}
