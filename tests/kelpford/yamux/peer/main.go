// The yamux peer for the device's session tests: a WebSocket endpoint at
// /v1/connect that, once a device has connected, opens streams with
// hashicorp's yamux (the relay's side) and plays one scenario against it.
// It prints "listening PORT" first and "ok" or "FAIL: ..." at the end, and
// exits with status 0 only when the scenario passed.
package main

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"math/big"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	addr     = flag.String("listen", "127.0.0.1:0", "address to listen on")
	token    = flag.String("token", "good", "the bearer token accepted")
	scenario = flag.String("scenario", "echo", "echo, http, ping, goaway, reset, close, mute, reject")
	streams  = flag.Int("streams", 50, "concurrent streams")
	size     = flag.Int("size", 64*1024, "bytes sent on each stream")
	slow     = flag.Bool("slow", false, "read the echo slowly")
	requests = flag.String("requests", "", "http: raw requests separated by a line \"--\"")
	conns    = flag.Int("conns", 1, "connections to serve before exiting")
	count    = flag.Int("count", 1000, "load: requests per stream or connection")
	path     = flag.String("path", "/api/health", "load: the path requested")
	direct   = flag.String("direct", "", "load: request this host:port over TCP instead of through a tunnel")
	delay    = flag.Duration("delay", 2*time.Second, "load: wait before starting")
	useTLS   = flag.Bool("tls", false, "serve TLS with a fresh self-signed certificate for 127.0.0.1")
)

// selfSigned makes a certificate for 127.0.0.1 that no system trusts.
func selfSigned() tls.Certificate {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "127.0.0.1"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(time.Hour),
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
	}
	der, _ := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

// wsConn is a WebSocket connection as a byte stream: each Write one binary
// message, Read the payloads of consecutive messages.
type wsConn struct {
	ws  *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func (c *wsConn) Read(p []byte) (int, error) {
	for {
		if c.r == nil {
			_, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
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

func (c *wsConn) Close() error { return c.ws.Close() }

func fail(format string, args ...any) {
	fmt.Printf("FAIL: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	flag.Parse()
	if *scenario == "load" && *direct != "" {
		err := load(func() (io.ReadWriteCloser, error) { return net.Dial("tcp", *direct) })
		if err != nil {
			fail("%v", err)
		}
		fmt.Println("ok")
		return
	}
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	done := make(chan error, 16)
	upgrader := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		fmt.Printf("request %s %s agent=%q\n", r.Method, r.URL.RequestURI(), r.Header.Get("User-Agent"))
		if !strings.HasSuffix(r.URL.Path, "/v1/connect") {
			// The device's other relay calls (metrics) are not this peer's business.
			http.NotFound(w, r)
			return
		}
		if r.Header.Get("Authorization") != "Bearer "+*token || *scenario == "reject" {
			http.Error(w, "unauthorized", http.StatusUnauthorized)
			return
		}
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			done <- err
			return
		}
		go func() { done <- play(&wsConn{ws: ws}) }()
	})
	if *useTLS {
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{selfSigned()}})
	}
	go http.Serve(ln, mux)
	if *scenario == "reject" {
		time.Sleep(time.Hour)
	}
	for i := 0; i < *conns; i++ {
		if err := <-done; err != nil {
			fail("%v", err)
		}
	}
	fmt.Println("ok")
}

func config() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = os.Stderr
	cfg.ConnectionWriteTimeout = 30 * time.Second
	return cfg
}

func play(conn *wsConn) error {
	if *scenario == "mute" {
		// Reads and drops everything: the device's keep-alive gets no answer.
		_, err := io.Copy(io.Discard, conn)
		fmt.Println("mute: the device closed the connection")
		if err != nil && !isClosed(err) {
			return err
		}
		return nil
	}
	sess, err := yamux.Client(conn, config())
	if err != nil {
		return err
	}
	defer sess.Close()
	switch *scenario {
	case "echo":
		return echoAll(sess, *streams)
	case "http":
		return httpRequests(sess)
	case "load":
		return load(func() (io.ReadWriteCloser, error) { return sess.OpenStream() })
	case "ping":
		for i := 0; i < 3; i++ {
			if _, err := sess.Ping(); err != nil {
				return fmt.Errorf("ping: %v", err)
			}
		}
		return echoAll(sess, 1)
	case "goaway":
		if err := echoAll(sess, 2); err != nil {
			return err
		}
		if err := sess.GoAway(); err != nil {
			return err
		}
		// The device opens nothing, so streams this side opens still work.
		return echoAll(sess, 2)
	case "reset":
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		if _, err := s.Write([]byte("reset me")); err != nil {
			return err
		}
		buf := make([]byte, 16)
		_, err = s.Read(buf)
		if err != yamux.ErrConnectionReset {
			return fmt.Errorf("read after the device's reset: %v, want %v", err, yamux.ErrConnectionReset)
		}
		return echoAll(sess, 1)
	case "close":
		// Opens a stream, writes, then drops the whole connection.
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		if _, err := s.Write([]byte("hello")); err != nil {
			return err
		}
		time.Sleep(100 * time.Millisecond)
		return conn.Close()
	}
	return fmt.Errorf("unknown scenario %q", *scenario)
}

func isClosed(err error) bool {
	var ce *websocket.CloseError
	return errors.As(err, &ce) || errors.Is(err, io.EOF) || errors.Is(err, io.ErrUnexpectedEOF) ||
		strings.Contains(err.Error(), "use of closed") || strings.Contains(err.Error(), "reset by peer")
}

// echoAll opens n streams at once; on each it writes `size` random bytes
// and reads the echo back (slowly with -slow) while writing, checking every
// byte, then closes the stream. (This yamux's Read ends at once once its own
// side is closed, so the stream is closed only after the whole echo.)
func echoAll(sess *yamux.Session, n int) error {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := echoOne(sess, i); err != nil {
				errs <- fmt.Errorf("stream %d: %v", i, err)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	return <-errs
}

func echoOne(sess *yamux.Session, i int) error {
	s, err := sess.OpenStream()
	if err != nil {
		return fmt.Errorf("open: %v", err)
	}
	defer s.Close()
	data := make([]byte, *size)
	rand.Read(data)
	werr := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		werr <- err
	}()
	got := make([]byte, 0, len(data))
	buf := make([]byte, 32*1024)
	for len(got) < len(data) {
		if *slow {
			time.Sleep(2 * time.Millisecond)
			buf = buf[:4096]
		}
		n, err := s.Read(buf)
		got = append(got, buf[:n]...)
		if err != nil {
			return fmt.Errorf("read after %d bytes: %v", len(got), err)
		}
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("write: %v", err)
	}
	if !bytes.Equal(got, data) {
		return fmt.Errorf("echo differs: %d bytes back of %d", len(got), len(data))
	}
	return nil
}

// httpRequests sends each raw request on its own stream, all at once, and
// prints each response as "response N STATUS BODY" (body on one line).
func httpRequests(sess *yamux.Session) error {
	reqs := strings.Split(*requests, "\n--\n")
	var wg sync.WaitGroup
	var mu sync.Mutex
	errs := make(chan error, len(reqs))
	for i, raw := range reqs {
		wg.Add(1)
		go func(i int, raw string) {
			defer wg.Done()
			s, err := sess.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer s.Close()
			raw = strings.ReplaceAll(raw, "\n", "\r\n")
			if _, err := s.Write([]byte(raw)); err != nil {
				errs <- err
				return
			}
			req, _ := http.ReadRequest(bufio.NewReader(strings.NewReader(raw)))
			resp, err := http.ReadResponse(bufio.NewReader(s), req)
			if err != nil {
				errs <- fmt.Errorf("request %d: %v", i, err)
				return
			}
			body, err := io.ReadAll(resp.Body)
			if err != nil {
				errs <- fmt.Errorf("request %d body: %v", i, err)
				return
			}
			mu.Lock()
			fmt.Printf("response %d %d %s\n", i, resp.StatusCode, strings.ReplaceAll(string(body), "\n", " "))
			mu.Unlock()
		}(i, raw)
	}
	wg.Wait()
	close(errs)
	return <-errs
}

// load runs -streams keep-alive connections (tunnel streams or TCP
// connections) at once, each sending -count GET requests for -path one
// after the other, and prints "load start" and "load done N requests in S".
func load(open func() (io.ReadWriteCloser, error)) error {
	time.Sleep(*delay)
	fmt.Println("load start")
	start := time.Now()
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	req := "GET " + *path + " HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: 198.51.100.1\r\n\r\n"
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			c, err := open()
			if err != nil {
				errs <- err
				return
			}
			defer c.Close()
			r := bufio.NewReader(c)
			for j := 0; j < *count; j++ {
				if _, err := io.WriteString(c, req); err != nil {
					errs <- err
					return
				}
				resp, err := http.ReadResponse(r, nil)
				if err != nil {
					errs <- err
					return
				}
				io.Copy(io.Discard, resp.Body)
				resp.Body.Close()
				if resp.StatusCode != 200 {
					errs <- fmt.Errorf("status %d", resp.StatusCode)
					return
				}
			}
		}()
	}
	wg.Wait()
	close(errs)
	if err := <-errs; err != nil {
		return err
	}
	fmt.Printf("load done %d requests in %.3f s\n", *streams**count, time.Since(start).Seconds())
	return nil
}
