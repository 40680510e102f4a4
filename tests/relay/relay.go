package main

import (
	"crypto/rand"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math/big"
	"net/http"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// pairing is one pairing a device started; it becomes "approved" through
// the control interface (the owner's approval in the web app).
type pairing struct {
	ID         string    `json:"id"`
	Code       string    `json:"code"`
	TokenHash  string    `json:"tokenHash"`
	DeviceName string    `json:"deviceName"`
	AskedApp   string    `json:"askedApp,omitempty"`
	Status     string    `json:"status"`
	Expires    time.Time `json:"expires"`
	App        string    `json:"app,omitempty"`
	AppURL     string    `json:"appURL,omitempty"`
}

// app is a backend known to the relay, served by at most one device.
type app struct {
	Name       string `json:"name"`
	URL        string `json:"url"`
	TokenHash  string `json:"tokenHash,omitempty"`
	DeviceName string `json:"deviceName,omitempty"`
}

type backup struct {
	ID      string    `json:"id"`
	Size    int64     `json:"size"`
	Created time.Time `json:"created"`
	data    []byte
}

// override makes matching API requests wait and/or answer a chosen status.
type override struct {
	Method      string `json:"method,omitempty"`
	Path        string `json:"path,omitempty"` // prefix; empty or "*" matches every /v1/ path
	Status      int    `json:"status,omitempty"`
	Body        string `json:"body,omitempty"`
	ContentType string `json:"contentType,omitempty"`
	DelayMs     int    `json:"delayMs,omitempty"`
	Times       int    `json:"times,omitempty"` // 0: until cleared
}

// seenRequest is what the relay remembers of an API request (never a token,
// only its hash).
type seenRequest struct {
	Method      string   `json:"method"`
	Path        string   `json:"path"`
	TokenHash   string   `json:"tokenHash,omitempty"`
	ContentType string   `json:"contentType,omitempty"`
	UserAgent   string   `json:"userAgent,omitempty"`
	Headers     []string `json:"headers"`
	Status      int      `json:"status"`
}

type session struct {
	tokenHash string
	app       string
	yamux     *yamux.Session
	transport *http.Transport
	since     time.Time
}

type relay struct {
	mu           sync.Mutex
	site         string
	ttl          time.Duration
	approveStyle string // "query": <site>/pair?code=C; "path": <site>/pair/C
	freshStreams bool
	logRequests  bool

	pairings     map[string]*pairing // by id
	apps         map[string]*app     // by name
	connectCodes map[string]string   // code -> app name
	backups      map[string][]*backup
	overrides    []*override
	requests     []seenRequest

	metricsCount int
	lastMetrics  map[string]any
	metricsApp   string

	appsFile string // where the apps survive a restart ("" keeps them in memory only)

	sessions       []*session // the last one is the front door's
	streamsOpened  int64
	streamsActive  int64
	sessionsOpened int64
	connectUA      string
}

func newRelay(site string, ttl time.Duration, freshStreams, logRequests bool) *relay {
	return &relay{
		site:         site,
		ttl:          ttl,
		approveStyle: "query",
		freshStreams: freshStreams,
		logRequests:  logRequests,
		pairings:     map[string]*pairing{},
		apps:         map[string]*app{},
		connectCodes: map[string]string{},
		backups:      map[string][]*backup{},
	}
}

func hashToken(token string) string {
	sum := sha256.Sum256([]byte(token))
	return hex.EncodeToString(sum[:])
}

// randomText draws n characters from alphabet.
func randomText(alphabet string, n int) string {
	out := make([]byte, n)
	for i := range out {
		k, err := rand.Int(rand.Reader, big.NewInt(int64(len(alphabet))))
		if err != nil {
			panic(err)
		}
		out[i] = alphabet[k.Int64()]
	}
	return string(out)
}

func newID() string { return randomText("abcdefghijklmnopqrstuvwxyz0123456789", 15) }

// newCode is a short code a person can type: four letters, "-", four digits
// and letters without look-alikes.
func newCode() string {
	const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
	return randomText(alphabet, 4) + "-" + randomText(alphabet, 4)
}

// appOfToken is the app whose device presents this token hash ("" when none).
// Called with mu held.
func (r *relay) appOfToken(hash string) *app {
	if hash == "" {
		return nil
	}
	for _, a := range r.apps {
		if a.TokenHash == hash {
			return a
		}
	}
	return nil
}

// linkDevice makes the token hash the app's device, disconnecting the
// previous one. Called with mu held.
func (r *relay) linkDevice(name, url, hash, deviceName string) {
	a := r.apps[name]
	if a == nil {
		a = &app{Name: name}
		r.apps[name] = a
	}
	if url != "" {
		a.URL = url
	}
	if a.URL == "" {
		a.URL = "https://" + name + ".example.test"
	}
	// One device per app, and one app per device.
	for _, other := range r.apps {
		if other != a && other.TokenHash == hash {
			other.TokenHash = ""
		}
	}
	if a.TokenHash != "" && a.TokenHash != hash {
		r.closeSessionsLocked(func(s *session) bool { return s.tokenHash == a.TokenHash })
	}
	a.TokenHash = hash
	a.DeviceName = deviceName
	r.saveAppsLocked()
}

// loadApps reads the apps a previous run saved, so that a restarted relay
// still knows its devices.
func (r *relay) loadApps() error {
	if r.appsFile == "" {
		return nil
	}
	data, err := os.ReadFile(r.appsFile)
	if errors.Is(err, os.ErrNotExist) {
		return nil
	}
	if err != nil {
		return err
	}
	var apps []*app
	if err := json.Unmarshal(data, &apps); err != nil {
		return fmt.Errorf("%s: %w", r.appsFile, err)
	}
	for _, a := range apps {
		r.apps[a.Name] = a
	}
	return nil
}

// saveAppsLocked writes the apps through a temporary file. Called with mu held.
func (r *relay) saveAppsLocked() {
	if r.appsFile == "" {
		return
	}
	apps := make([]*app, 0, len(r.apps))
	for _, a := range r.apps {
		apps = append(apps, a)
	}
	data, _ := json.Marshal(apps)
	tmp := r.appsFile + ".tmp"
	if err := os.WriteFile(tmp, data, 0o600); err == nil {
		os.Rename(tmp, r.appsFile)
	}
}

// closeSessionsLocked closes and forgets the sessions that match.
func (r *relay) closeSessionsLocked(match func(*session) bool) int {
	kept := r.sessions[:0]
	n := 0
	for _, s := range r.sessions {
		if match(s) {
			s.yamux.Close()
			s.transport.CloseIdleConnections()
			n++
		} else {
			kept = append(kept, s)
		}
	}
	r.sessions = kept
	return n
}

func (r *relay) dropSessions() int {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.closeSessionsLocked(func(*session) bool { return true })
}

// pairingStatus updates a pending pairing whose time is up. Called with mu
// held.
func (p *pairing) refresh(now time.Time) {
	if p.Status == "pending" && now.After(p.Expires) {
		p.Status = "expired"
	}
}
