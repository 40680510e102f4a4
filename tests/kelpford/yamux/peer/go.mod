module kelpford.test/yamuxpeer

go 1.19

require (
	github.com/gorilla/websocket v1.5.0
	github.com/hashicorp/yamux v0.0.0-20190923154419-df201c70410d
)

// Built offline from the sources Debian's golang-*-dev packages install.
replace github.com/gorilla/websocket => /usr/share/gocode/src/github.com/gorilla/websocket

replace github.com/hashicorp/yamux => /usr/share/gocode/src/github.com/hashicorp/yamux
