package main

import (
	"context"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httputil"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// wsConn turns a WebSocket connection into a byte stream: each Write is sent
// as one binary message; Read returns the payload of consecutive messages.
type wsConn struct {
	ws      *websocket.Conn
	wmu     sync.Mutex
	reader  io.Reader
	closing sync.Once
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.reader == nil {
			kind, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			if kind != websocket.BinaryMessage {
				continue
			}
			c.reader = r
		}
		n, err := c.reader.Read(p)
		if err == io.EOF {
			c.reader = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) Close() error {
	var err error
	c.closing.Do(func() {
		c.wmu.Lock()
		c.ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""),
			time.Now().Add(time.Second))
		c.wmu.Unlock()
		err = c.ws.Close()
	})
	return err
}

func (c *wsConn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *wsConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }
func (c *wsConn) SetDeadline(t time.Time) error {
	if err := c.ws.SetReadDeadline(t); err != nil {
		return err
	}
	return c.ws.SetWriteDeadline(t)
}

var _ net.Conn = (*wsConn)(nil)

var upgrader = websocket.Upgrader{
	ReadBufferSize:  64 << 10,
	WriteBufferSize: 64 << 10,
	CheckOrigin:     func(*http.Request) bool { return true },
}

// connect is GET /v1/connect: the device's tunnel. It answers the status it
// gave (101 once upgraded).
func (r *relay) connect(w http.ResponseWriter, req *http.Request) int {
	if req.Method != http.MethodGet {
		fail(w, http.StatusMethodNotAllowed, "GET only")
		return http.StatusMethodNotAllowed
	}
	hash := bearerHash(req)
	r.mu.Lock()
	a := r.appOfToken(hash)
	r.connectUA = req.Header.Get("User-Agent")
	r.mu.Unlock()
	if a == nil {
		fail(w, http.StatusUnauthorized, "unknown device token")
		return http.StatusUnauthorized
	}
	ws, err := upgrader.Upgrade(w, req, nil)
	if err != nil {
		return http.StatusBadRequest // the upgrader has answered
	}
	conf := yamux.DefaultConfig()
	conf.KeepAliveInterval = 15 * time.Second
	conf.LogOutput = os.Stderr
	ys, err := yamux.Client(&wsConn{ws: ws}, conf)
	if err != nil {
		ws.Close()
		return http.StatusInternalServerError
	}
	s := &session{tokenHash: hash, app: a.Name, yamux: ys, since: time.Now()}
	s.transport = r.newTransport(s)

	r.mu.Lock()
	// The token may have been replaced while the upgrade ran.
	if r.appOfToken(hash) == nil {
		r.mu.Unlock()
		ys.Close()
		return http.StatusSwitchingProtocols
	}
	r.sessions = append(r.sessions, s)
	r.sessionsOpened++
	r.mu.Unlock()
	log.Printf("device of %q online", s.app)

	go func() {
		<-ys.CloseChan()
		r.mu.Lock()
		r.closeSessionsLocked(func(o *session) bool { return o == s })
		r.mu.Unlock()
		log.Printf("device of %q offline", s.app)
	}()
	return http.StatusSwitchingProtocols
}

// countedStream counts a tunnel stream as active until it is closed.
type countedStream struct {
	net.Conn
	r    *relay
	once sync.Once
}

func (c *countedStream) Close() error {
	c.once.Do(func() { atomic.AddInt64(&c.r.streamsActive, -1) })
	return c.Conn.Close()
}

// newTransport is the HTTP client side of one session: each connection it
// dials is a new yamux stream.
func (r *relay) newTransport(s *session) *http.Transport {
	return &http.Transport{
		DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
			c, err := s.yamux.Open()
			if err != nil {
				return nil, err
			}
			atomic.AddInt64(&r.streamsOpened, 1)
			atomic.AddInt64(&r.streamsActive, 1)
			return &countedStream{Conn: c, r: r}, nil
		},
		DisableKeepAlives:   r.freshStreams,
		MaxIdleConnsPerHost: 64,
		IdleConnTimeout:     90 * time.Second,
		DisableCompression:  true,
	}
}

// current is the session the front door forwards to: the newest one.
func (r *relay) current() *session {
	r.mu.Lock()
	defer r.mu.Unlock()
	for i := len(r.sessions) - 1; i >= 0; i-- {
		if !r.sessions[i].yamux.IsClosed() {
			return r.sessions[i]
		}
	}
	return nil
}

type sessionKey struct{}

// frontHandler forwards every request to the device over the tunnel. The
// reverse proxy appends the client's address to X-Forwarded-For and streams
// bodies both ways without holding them whole.
func (r *relay) frontHandler() http.Handler {
	proxy := &httputil.ReverseProxy{
		Director: func(req *http.Request) {
			req.URL.Scheme = "http"
			req.URL.Host = "device.tunnel"
			if _, ok := req.Header["User-Agent"]; !ok {
				req.Header.Set("User-Agent", "")
			}
		},
		Transport: roundTripper(func(req *http.Request) (*http.Response, error) {
			s := req.Context().Value(sessionKey{}).(*session)
			return s.transport.RoundTrip(req)
		}),
		FlushInterval: -1,
		BufferPool:    bufferPool{},
		ErrorHandler: func(w http.ResponseWriter, req *http.Request, err error) {
			log.Printf("front door: %s %s: %v", req.Method, req.URL.Path, err)
			fail(w, http.StatusBadGateway, "The app's device did not answer.")
		},
	}
	return http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		s := r.current()
		if s == nil {
			fail(w, http.StatusBadGateway, "The app's device is offline.")
			return
		}
		proxy.ServeHTTP(w, req.WithContext(context.WithValue(req.Context(), sessionKey{}, s)))
	})
}

// bufferPool hands the proxy 256 KiB copy buffers, so a large body moves in
// a few big writes instead of many 32 KiB ones.
type bufferPool struct{}

var copyBuffers = sync.Pool{New: func() any { return make([]byte, 256<<10) }}

func (bufferPool) Get() []byte  { return copyBuffers.Get().([]byte) }
func (bufferPool) Put(b []byte) { copyBuffers.Put(b) }

type roundTripper func(*http.Request) (*http.Response, error)

func (f roundTripper) RoundTrip(req *http.Request) (*http.Response, error) { return f(req) }
