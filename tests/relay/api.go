package main

import (
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"net/url"
	"sort"
	"strings"
	"time"
)

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(v)
}

func fail(w http.ResponseWriter, status int, format string, args ...any) {
	writeJSON(w, status, map[string]string{"message": fmt.Sprintf(format, args...)})
}

// bearerHash is the SHA-256 hex of the request's bearer token, "" when it
// carries none.
func bearerHash(req *http.Request) string {
	h := req.Header.Get("Authorization")
	if !strings.HasPrefix(h, "Bearer ") || len(h) == len("Bearer ") {
		return ""
	}
	return hashToken(strings.TrimPrefix(h, "Bearer "))
}

// statusWriter remembers the status a handler answered.
type statusWriter struct {
	http.ResponseWriter
	status int
}

func (w *statusWriter) WriteHeader(s int) {
	if w.status == 0 {
		w.status = s
	}
	w.ResponseWriter.WriteHeader(s)
}

func (w *statusWriter) Write(b []byte) (int, error) {
	if w.status == 0 {
		w.status = http.StatusOK
	}
	return w.ResponseWriter.Write(b)
}

func (r *relay) apiHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/control/", r.control)
	mux.HandleFunc("/v1/", r.v1)
	return mux
}

// takeOverride finds the first override that matches the request and counts
// its use. Called with mu held.
func (r *relay) takeOverride(req *http.Request) *override {
	for i, o := range r.overrides {
		if o.Method != "" && !strings.EqualFold(o.Method, req.Method) {
			continue
		}
		if o.Path != "" && o.Path != "*" && !strings.HasPrefix(req.URL.Path, o.Path) {
			continue
		}
		found := *o
		if o.Times > 0 {
			o.Times--
			if o.Times == 0 {
				r.overrides = append(r.overrides[:i], r.overrides[i+1:]...)
			}
		}
		return &found
	}
	return nil
}

func (r *relay) remember(req *http.Request, status int) {
	seen := seenRequest{
		Method:      req.Method,
		Path:        req.URL.RequestURI(),
		TokenHash:   bearerHash(req),
		ContentType: req.Header.Get("Content-Type"),
		UserAgent:   req.Header.Get("User-Agent"),
		Status:      status,
	}
	for name := range req.Header {
		seen.Headers = append(seen.Headers, name)
	}
	sort.Strings(seen.Headers)
	r.mu.Lock()
	r.requests = append(r.requests, seen)
	if len(r.requests) > 200 {
		r.requests = r.requests[len(r.requests)-200:]
	}
	r.mu.Unlock()
	if r.logRequests {
		log.Printf("%s %s -> %d", req.Method, req.URL.Path, status)
	}
}

func (r *relay) v1(w http.ResponseWriter, req *http.Request) {
	r.mu.Lock()
	o := r.takeOverride(req)
	r.mu.Unlock()
	if o != nil {
		if o.DelayMs > 0 {
			select {
			case <-time.After(time.Duration(o.DelayMs) * time.Millisecond):
			case <-req.Context().Done():
				r.remember(req, 0)
				return
			}
		}
		if o.Status != 0 {
			ct := o.ContentType
			if ct == "" {
				ct = "text/plain; charset=utf-8"
			}
			w.Header().Set("Content-Type", ct)
			w.WriteHeader(o.Status)
			io.WriteString(w, o.Body)
			r.remember(req, o.Status)
			return
		}
	}

	path := req.URL.EscapedPath()
	if path == "/v1/connect" {
		// The upgrade hijacks the connection; remember the request first.
		status := r.connect(w, req)
		r.remember(req, status)
		return
	}
	sw := &statusWriter{ResponseWriter: w}
	r.route(sw, req, path)
	r.remember(req, sw.status)
}

func (r *relay) route(w http.ResponseWriter, req *http.Request, path string) {
	method := req.Method
	switch {
	case path == "/v1/pairings" && method == http.MethodPost:
		r.startPairing(w, req)
	case strings.HasPrefix(path, "/v1/pairings/") && method == http.MethodGet:
		id, err := url.PathUnescape(strings.TrimPrefix(path, "/v1/pairings/"))
		if err != nil {
			fail(w, http.StatusBadRequest, "bad pairing id")
			return
		}
		r.pairingStatus(w, req, id)
	case path == "/v1/connect-codes/redeem" && method == http.MethodPost:
		r.redeem(w, req)
	case path == "/v1/device/metrics" && method == http.MethodPost:
		r.metrics(w, req)
	case path == "/v1/device/backups" && method == http.MethodPost:
		r.uploadBackup(w, req)
	case path == "/v1/device/backups" && method == http.MethodGet:
		r.listBackups(w, req)
	case strings.HasPrefix(path, "/v1/device/backups/") && method == http.MethodGet:
		id, err := url.PathUnescape(strings.TrimPrefix(path, "/v1/device/backups/"))
		if err != nil {
			fail(w, http.StatusBadRequest, "bad backup id")
			return
		}
		r.downloadBackup(w, req, id)
	case path == "/v1/info" && method == http.MethodGet:
		r.mu.Lock()
		site := r.site
		r.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]string{"siteURL": site})
	default:
		fail(w, http.StatusNotFound, "no such endpoint: %s %s", method, path)
	}
}

func decodeBody(w http.ResponseWriter, req *http.Request, v any) bool {
	if ct := req.Header.Get("Content-Type"); ct != "application/json" {
		fail(w, http.StatusUnsupportedMediaType, "expected a JSON body, got content type %q", ct)
		return false
	}
	if err := json.NewDecoder(io.LimitReader(req.Body, 1<<20)).Decode(v); err != nil {
		fail(w, http.StatusBadRequest, "invalid JSON body: %v", err)
		return false
	}
	return true
}

func validHash(h string) bool {
	if len(h) != 64 {
		return false
	}
	for _, c := range h {
		if !(c >= '0' && c <= '9' || c >= 'a' && c <= 'f') {
			return false
		}
	}
	return true
}

// newDeviceToken checks a request that registers a new token: the bearer
// token must be the one whose hash the body carries.
func newDeviceToken(w http.ResponseWriter, req *http.Request, bodyHash string) bool {
	if !validHash(bodyHash) {
		fail(w, http.StatusBadRequest, "tokenHash must be 64 lower-case hex digits")
		return false
	}
	if bearerHash(req) != bodyHash {
		fail(w, http.StatusUnauthorized, "the bearer token does not match tokenHash")
		return false
	}
	return true
}

func (r *relay) startPairing(w http.ResponseWriter, req *http.Request) {
	var in struct {
		TokenHash  string `json:"tokenHash"`
		DeviceName string `json:"deviceName"`
		App        string `json:"app"`
	}
	if !decodeBody(w, req, &in) || !newDeviceToken(w, req, in.TokenHash) {
		return
	}
	r.mu.Lock()
	p := &pairing{
		ID:         newID(),
		Code:       newCode(),
		TokenHash:  in.TokenHash,
		DeviceName: in.DeviceName,
		AskedApp:   in.App,
		Status:     "pending",
		Expires:    time.Now().Add(r.ttl).UTC(),
	}
	r.pairings[p.ID] = p
	approve := r.site + "/pair?code=" + url.QueryEscape(p.Code)
	if r.approveStyle == "path" {
		approve = r.site + "/pair/" + url.PathEscape(p.Code)
	}
	r.mu.Unlock()
	writeJSON(w, http.StatusCreated, map[string]any{
		"id":         p.ID,
		"code":       p.Code,
		"approveURL": approve,
		"expires":    p.Expires.Format(time.RFC3339Nano),
	})
}

func (r *relay) pairingStatus(w http.ResponseWriter, req *http.Request, id string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	p := r.pairings[id]
	if p == nil {
		fail(w, http.StatusNotFound, "pairing not found")
		return
	}
	if bearerHash(req) != p.TokenHash {
		fail(w, http.StatusUnauthorized, "not this pairing's token")
		return
	}
	p.refresh(time.Now())
	out := map[string]string{"status": p.Status}
	if p.Status == "approved" {
		out["app"] = p.App
		out["appURL"] = p.AppURL
	}
	writeJSON(w, http.StatusOK, out)
}

func (r *relay) redeem(w http.ResponseWriter, req *http.Request) {
	var in struct {
		Code       string `json:"code"`
		TokenHash  string `json:"tokenHash"`
		DeviceName string `json:"deviceName"`
	}
	if !decodeBody(w, req, &in) || !newDeviceToken(w, req, in.TokenHash) {
		return
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	name, ok := r.connectCodes[strings.ToUpper(strings.TrimSpace(in.Code))]
	if !ok {
		fail(w, http.StatusNotFound, "This code is unknown or was used already.")
		return
	}
	delete(r.connectCodes, strings.ToUpper(strings.TrimSpace(in.Code)))
	r.linkDevice(name, "", in.TokenHash, in.DeviceName)
	a := r.apps[name]
	writeJSON(w, http.StatusOK, map[string]string{"app": a.Name, "appURL": a.URL})
}

// device is the app of the request's bearer token; it answers 401 itself
// when there is none.
func (r *relay) device(w http.ResponseWriter, req *http.Request) (string, bool) {
	hash := bearerHash(req)
	r.mu.Lock()
	a := r.appOfToken(hash)
	r.mu.Unlock()
	if a == nil {
		fail(w, http.StatusUnauthorized, "unknown device token")
		return "", false
	}
	return a.Name, true
}

func (r *relay) metrics(w http.ResponseWriter, req *http.Request) {
	name, ok := r.device(w, req)
	if !ok {
		return
	}
	var report map[string]any
	if !decodeBody(w, req, &report) {
		return
	}
	r.mu.Lock()
	r.metricsCount++
	r.lastMetrics = report
	r.metricsApp = name
	r.mu.Unlock()
	w.WriteHeader(http.StatusNoContent)
}

func (r *relay) uploadBackup(w http.ResponseWriter, req *http.Request) {
	name, ok := r.device(w, req)
	if !ok {
		return
	}
	if ct := req.Header.Get("Content-Type"); ct != "application/octet-stream" {
		fail(w, http.StatusUnsupportedMediaType, "expected application/octet-stream, got %q", ct)
		return
	}
	data, err := io.ReadAll(io.LimitReader(req.Body, 4<<30))
	if err != nil {
		fail(w, http.StatusBadRequest, "reading the upload: %v", err)
		return
	}
	b := &backup{ID: newID(), Size: int64(len(data)), Created: time.Now().UTC(), data: data}
	r.mu.Lock()
	r.backups[name] = append(r.backups[name], b)
	r.mu.Unlock()
	writeJSON(w, http.StatusCreated, b)
}

func (r *relay) listBackups(w http.ResponseWriter, req *http.Request) {
	name, ok := r.device(w, req)
	if !ok {
		return
	}
	r.mu.Lock()
	list := r.backups[name]
	items := make([]*backup, 0, len(list))
	for i := len(list) - 1; i >= 0; i-- {
		items = append(items, list[i])
	}
	r.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]any{"items": items})
}

func (r *relay) downloadBackup(w http.ResponseWriter, req *http.Request, id string) {
	name, ok := r.device(w, req)
	if !ok {
		return
	}
	r.mu.Lock()
	var found *backup
	for _, b := range r.backups[name] {
		if b.ID == id {
			found = b
		}
	}
	r.mu.Unlock()
	if found == nil {
		fail(w, http.StatusNotFound, "backup not found")
		return
	}
	w.Header().Set("Content-Type", "application/octet-stream")
	w.Header().Set("Content-Length", fmt.Sprint(len(found.data)))
	w.WriteHeader(http.StatusOK)
	w.Write(found.data)
}
