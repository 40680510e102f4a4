// kf-test-relay: an in-memory stand-in for the relay service, for tests.
//
// It serves the relay's HTTP API under /v1/ (pairings, connect codes, the
// WebSocket tunnel carrying a yamux session, metrics, backups, info), a
// public "front door" whose requests it forwards over the device's tunnel,
// and a control interface under /control/ on the API port through which
// tests approve pairings, create connect codes, make endpoints misbehave and
// read what the device sent.
//
// On start it prints one JSON line with the chosen addresses, e.g.
//
//	{"api":"http://127.0.0.1:4100","relay":"ws://127.0.0.1:4100","front":"http://127.0.0.1:4101","control":"http://127.0.0.1:4100/control"}
//
// Ports given as 0 are picked free by the system.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"syscall"
	"time"
)

func main() {
	apiAddr := flag.String("api", "127.0.0.1:0", "address of the relay API (and /control/)")
	frontAddr := flag.String("front", "127.0.0.1:0", "address of the public front door")
	site := flag.String("site", "", "siteURL reported by /v1/info and used in approve links (default: the API address + /app)")
	ttl := flag.Duration("pairing-ttl", 15*time.Minute, "how long a new pairing stays valid")
	freshStreams := flag.Bool("fresh-streams", false, "open a new tunnel stream for every front-door request (no keep-alive towards the device)")
	stdinExit := flag.Bool("exit-on-stdin-eof", false, "exit when standard input reaches its end (the test that started it has gone)")
	quiet := flag.Bool("quiet", false, "no request log on standard error")
	appsFile := flag.String("apps", "", "file that keeps the apps and their device tokens across restarts")
	flag.Parse()

	apiLn, err := net.Listen("tcp", *apiAddr)
	if err != nil {
		log.Fatalf("listen %s: %v", *apiAddr, err)
	}
	frontLn, err := net.Listen("tcp", *frontAddr)
	if err != nil {
		log.Fatalf("listen %s: %v", *frontAddr, err)
	}
	apiBase := "http://" + apiLn.Addr().String()
	if *site == "" {
		*site = apiBase + "/app"
	}

	r := newRelay(*site, *ttl, *freshStreams, !*quiet)
	r.appsFile = *appsFile
	if err := r.loadApps(); err != nil {
		log.Fatalf("loading apps: %v", err)
	}
	go func() { log.Fatal(http.Serve(apiLn, r.apiHandler())) }()
	go func() { log.Fatal(http.Serve(frontLn, r.frontHandler())) }()

	line, _ := json.Marshal(map[string]string{
		"api":     apiBase,
		"relay":   "ws://" + apiLn.Addr().String(),
		"front":   "http://" + frontLn.Addr().String(),
		"control": apiBase + "/control",
	})
	w := bufio.NewWriter(os.Stdout)
	fmt.Fprintln(w, string(line))
	w.Flush()

	done := make(chan os.Signal, 1)
	signal.Notify(done, syscall.SIGINT, syscall.SIGTERM)
	if *stdinExit {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			done <- syscall.SIGTERM
		}()
	}
	<-done
	r.dropSessions()
}
