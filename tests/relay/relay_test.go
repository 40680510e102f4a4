package main

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httptest"
	"runtime"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// testRelay runs the relay's API and front door on httptest servers.
type testRelay struct {
	r     *relay
	api   *httptest.Server
	front *httptest.Server
}

func startRelay(t *testing.T, freshStreams bool) *testRelay {
	t.Helper()
	r := newRelay("https://site.test", 15*time.Minute, freshStreams, false)
	tr := &testRelay{r: r, api: httptest.NewServer(r.apiHandler()), front: httptest.NewServer(r.frontHandler())}
	t.Cleanup(func() {
		r.dropSessions()
		tr.api.Close()
		tr.front.Close()
	})
	return tr
}

func (tr *testRelay) call(t *testing.T, method, path, token string, body any) (int, map[string]any) {
	t.Helper()
	var rd io.Reader
	if body != nil {
		b, _ := json.Marshal(body)
		rd = bytes.NewReader(b)
	}
	req, _ := http.NewRequest(method, tr.api.URL+path, rd)
	if body != nil {
		req.Header.Set("Content-Type", "application/json")
	}
	if token != "" {
		req.Header.Set("Authorization", "Bearer "+token)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	out := map[string]any{}
	json.NewDecoder(resp.Body).Decode(&out)
	return resp.StatusCode, out
}

func sha(s string) string { return fmt.Sprintf("%x", sha256.Sum256([]byte(s))) }

// device dials the tunnel with token and serves every accepted stream with h.
func device(t *testing.T, tr *testRelay, token string, h http.Handler) (*yamux.Session, *http.Response, error) {
	t.Helper()
	hdr := http.Header{"Authorization": {"Bearer " + token}}
	ws, resp, err := websocket.DefaultDialer.Dial("ws"+strings.TrimPrefix(tr.api.URL, "http")+"/v1/connect", hdr)
	if err != nil {
		return nil, resp, err
	}
	s, err := yamux.Server(&wsConn{ws: ws}, nil)
	if err != nil {
		t.Fatal(err)
	}
	go http.Serve(s, h)
	t.Cleanup(func() { s.Close() })
	return s, resp, nil
}

func waitOnline(t *testing.T, tr *testRelay, want bool) {
	t.Helper()
	for i := 0; i < 200; i++ {
		if (tr.r.current() != nil) == want {
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
	t.Fatalf("online never became %v", want)
}

func TestPairingApprovalLinksTheToken(t *testing.T) {
	tr := startRelay(t, false)
	token := "device-token-1"

	st, _ := tr.call(t, "POST", "/v1/pairings", "other", map[string]string{"tokenHash": sha(token), "deviceName": "box"})
	if st != 401 {
		t.Fatalf("mismatched bearer: %d", st)
	}
	st, p := tr.call(t, "POST", "/v1/pairings", token, map[string]string{"tokenHash": sha(token), "deviceName": "box"})
	if st != 201 || p["code"] == "" || !strings.HasPrefix(p["approveURL"].(string), "https://site.test/pair?code=") {
		t.Fatalf("start: %d %v", st, p)
	}
	id := p["id"].(string)
	if st, s := tr.call(t, "GET", "/v1/pairings/"+id, token, nil); st != 200 || s["status"] != "pending" {
		t.Fatalf("pending: %d %v", st, s)
	}
	if st, _ := tr.call(t, "GET", "/v1/pairings/"+id, "wrong", nil); st != 401 {
		t.Fatalf("wrong token: %d", st)
	}
	if st, _ := tr.call(t, "GET", "/v1/device/backups", token, nil); st != 401 {
		t.Fatalf("not linked yet: %d", st)
	}
	if st, _ := tr.call(t, "POST", "/control/pairings/approve", "", map[string]string{"code": p["code"].(string), "app": "notes", "appURL": "https://notes.test"}); st != 200 {
		t.Fatalf("approve: %d", st)
	}
	st, s := tr.call(t, "GET", "/v1/pairings/"+id, token, nil)
	if st != 200 || s["status"] != "approved" || s["app"] != "notes" || s["appURL"] != "https://notes.test" {
		t.Fatalf("approved: %d %v", st, s)
	}
	if st, l := tr.call(t, "GET", "/v1/device/backups", token, nil); st != 200 || len(l["items"].([]any)) != 0 {
		t.Fatalf("linked: %d %v", st, l)
	}
}

func TestConnectCodeMovesTheAppToTheNewDevice(t *testing.T) {
	tr := startRelay(t, false)
	_, c := tr.call(t, "POST", "/control/connect-codes", "", map[string]string{"app": "notes", "appURL": "https://notes.test"})
	code := c["code"].(string)
	tr.call(t, "POST", "/control/devices", "", map[string]string{"token": "old", "app": "notes"})
	if _, _, err := device(t, tr, "old", http.NotFoundHandler()); err != nil {
		t.Fatal(err)
	}
	waitOnline(t, tr, true)

	st, out := tr.call(t, "POST", "/v1/connect-codes/redeem", "new", map[string]string{"code": code, "tokenHash": sha("new"), "deviceName": "box"})
	if st != 200 || out["app"] != "notes" || out["appURL"] != "https://notes.test" {
		t.Fatalf("redeem: %d %v", st, out)
	}
	waitOnline(t, tr, false) // the old device was disconnected
	if st, _ := tr.call(t, "GET", "/v1/device/backups", "old", nil); st != 401 {
		t.Fatalf("old token still accepted: %d", st)
	}
	if st, out := tr.call(t, "POST", "/v1/connect-codes/redeem", "new", map[string]string{"code": code, "tokenHash": sha("new")}); st != 404 || out["message"] == "" {
		t.Fatalf("second redeem: %d %v", st, out)
	}
	if _, resp, err := device(t, tr, "old", http.NotFoundHandler()); err == nil || resp == nil || resp.StatusCode != 401 {
		t.Fatalf("old token dialled the tunnel: %v", err)
	}
}

func TestFrontDoorForwardsOverTheTunnel(t *testing.T) {
	tr := startRelay(t, false)
	resp, err := http.Get(tr.front.URL + "/x")
	if err != nil || resp.StatusCode != 502 {
		t.Fatalf("offline: %v %v", resp, err)
	}
	resp.Body.Close()

	tr.call(t, "POST", "/control/devices", "", map[string]string{"token": "tok", "app": "notes"})
	const size = 200 << 20
	device(t, tr, "tok", http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		switch req.URL.Path {
		case "/big":
			w.Header().Set("Content-Length", fmt.Sprint(size))
			chunk := bytes.Repeat([]byte("x"), 1<<20)
			for i := 0; i < size>>20; i++ {
				w.Write(chunk)
			}
		case "/echo":
			n, _ := io.Copy(io.Discard, req.Body)
			fmt.Fprintf(w, "%d %s", n, req.Header.Get("X-Forwarded-For"))
		default:
			fmt.Fprintf(w, "%s %s", req.Host, req.Header.Get("X-Forwarded-For"))
		}
	}))
	waitOnline(t, tr, true)

	// Keep-alive: two requests on one client connection.
	conn, err := net.Dial("tcp", strings.TrimPrefix(tr.front.URL, "http://"))
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	br := bufio.NewReader(conn)
	for i := 0; i < 2; i++ {
		fmt.Fprintf(conn, "GET /hello HTTP/1.1\r\nHost: notes.test\r\nX-Forwarded-For: 10.9.8.7\r\n\r\n")
		resp, err := http.ReadResponse(br, nil)
		if err != nil {
			t.Fatal(err)
		}
		body, _ := io.ReadAll(resp.Body)
		if resp.StatusCode != 200 || string(body) != "notes.test 10.9.8.7, 127.0.0.1" {
			t.Fatalf("forwarded: %d %q", resp.StatusCode, body)
		}
	}

	resp, err = http.Post(tr.front.URL+"/echo", "application/octet-stream", io.LimitReader(zeros{}, size))
	if err != nil {
		t.Fatal(err)
	}
	body, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	if string(body) != fmt.Sprintf("%d 127.0.0.1", size) {
		t.Fatalf("upload: %q", body)
	}

	resp, err = http.Get(tr.front.URL + "/big")
	if err != nil {
		t.Fatal(err)
	}
	n, _ := io.Copy(io.Discard, resp.Body)
	resp.Body.Close()
	if n != size {
		t.Fatalf("download: %d bytes", n)
	}
	// Both bodies flowed through without being held whole.
	var mem runtime.MemStats
	runtime.ReadMemStats(&mem)
	if mem.HeapSys > size/4 {
		t.Fatalf("the heap grew to %d MiB", mem.HeapSys>>20)
	}

	tr.call(t, "POST", "/control/tunnel/drop", "", nil)
	waitOnline(t, tr, false)
	resp, _ = http.Get(tr.front.URL + "/x")
	if resp.StatusCode != 502 {
		t.Fatalf("after drop: %d", resp.StatusCode)
	}
}

type zeros struct{}

func (zeros) Read(p []byte) (int, error) {
	for i := range p {
		p[i] = 0
	}
	return len(p), nil
}

func TestOverridesAnswerTheChosenStatus(t *testing.T) {
	tr := startRelay(t, false)
	tr.call(t, "POST", "/control/override", "", map[string]any{"path": "/v1/info", "status": 502, "body": "  bad gateway \n", "times": 1})
	resp, _ := http.Get(tr.api.URL + "/v1/info")
	b, _ := io.ReadAll(resp.Body)
	if resp.StatusCode != 502 || string(b) != "  bad gateway \n" {
		t.Fatalf("override: %d %q", resp.StatusCode, b)
	}
	if st, out := tr.call(t, "GET", "/v1/info", "", nil); st != 200 || out["siteURL"] != "https://site.test" {
		t.Fatalf("after the one use: %d %v", st, out)
	}
	tr.call(t, "POST", "/control/override", "", map[string]any{"status": 401})
	if _, resp, err := device(t, tr, "x", http.NotFoundHandler()); err == nil || resp.StatusCode != 401 {
		t.Fatalf("connect under override: %v", err)
	}
}
