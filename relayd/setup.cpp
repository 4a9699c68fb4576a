#include "setup.h"

namespace barkline::relayd {

namespace {
std::string str(int n) {
  return std::to_string(n);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> expected_sshd_values() {
  return {{"allowtcpforwarding", "remote"},
          {"allowstreamlocalforwarding", "no"},
          {"maxsessions", "0"},
          {"permittty", "no"},
          {"permittunnel", "no"},
          {"x11forwarding", "no"},
          {"allowagentforwarding", "no"},
          {"permituserrc", "no"},
          {"gatewayports", "no"},
          {"authenticationmethods", "publickey"},
          {"passwordauthentication", "no"},
          {"clientaliveinterval", "20"},
          {"clientalivecountmax", "3"}};
}

std::string sshd_snippet(const RelaySettings& s, const SetupPaths& p) {
  // Global values first: sshd keeps the first it reads, and these bound the
  // whole daemon (a vanished camera frees its port within 80 s).
  return "# Written by barkline-relay init. The camera login's rules sit under Match,\n"
         "# so every other login keeps its own.\n"
         "LoginGraceTime 20\n"
         "MaxStartups 100:30:1000\n"
         "\n"
         "Match User " +
         s.ssh_user +
         "\n"
         "    AuthorizedKeysFile none\n"
         "    AuthorizedKeysCommand " +
         p.program.string() + " keys --state " + s.state.string() +
         " %t %k\n"
         "    AuthorizedKeysCommandUser " +
         s.service_user +
         "\n"
         "    AuthenticationMethods publickey\n"
         "    PubkeyAuthentication yes\n"
         "    PasswordAuthentication no\n"
         "    KbdInteractiveAuthentication no\n"
         "    AllowTcpForwarding remote\n"
         "    AllowStreamLocalForwarding no\n"
         "    GatewayPorts no\n"
         "    MaxSessions 0\n"
         "    PermitTTY no\n"
         "    PermitTunnel no\n"
         "    X11Forwarding no\n"
         "    AllowAgentForwarding no\n"
         "    PermitUserRC no\n"
         "    ForceCommand /bin/false\n"
         "    ClientAliveInterval 20\n"
         "    ClientAliveCountMax 3\n";
}

namespace {

// The service's answer to whether a request may reach a camera: it gets only
// what it decides on, not the browser's other headers nor the body.
std::string check_location(const std::string& name, const std::string& target,
                           const std::string& extra) {
  return "    location = " + name +
         " {\n"
         "        internal;\n"
         "        proxy_pass " +
         target +
         ";\n"
         "        proxy_http_version 1.1;\n"
         "        proxy_set_header Connection \"\";\n"
         "        proxy_pass_request_body off;\n"
         "        proxy_pass_request_headers off;\n"
         "        proxy_set_header Content-Length \"\";\n" +
         extra +
         "        proxy_set_header X-Host $http_host;\n"
         "        proxy_set_header X-Method $request_method;\n"
         "        proxy_set_header X-Origin $http_origin;\n"
         "        proxy_set_header X-Uri $request_uri;\n"
         "    }\n";
}

// A checked request on its way to a camera, here or through the node that
// holds its tunnel: streamed both ways, without the browser's cookies, and
// nothing the camera answers steers nginx or sets a cookie.
std::string camera_proxy() {
  return "        proxy_http_version 1.1;\n"
         "        proxy_set_header Connection \"\";\n"
         "        proxy_set_header Host $http_host;\n"
         "        proxy_set_header Cookie \"\";\n"
         "        proxy_set_header X-Forwarded-For \"\";\n"
         "        proxy_buffering off;\n"
         "        proxy_request_buffering off;\n"
         "        proxy_read_timeout 1h;\n"
         "        proxy_ignore_headers X-Accel-Redirect X-Accel-Expires X-Accel-Limit-Rate "
         "X-Accel-Buffering X-Accel-Charset Set-Cookie Cache-Control Expires Vary;\n"
         "        proxy_hide_header Set-Cookie;\n"
         "        proxy_hide_header X-Accel-Redirect;\n"
         "        proxy_hide_header X-Accel-Expires;\n"
         "        proxy_hide_header X-Accel-Limit-Rate;\n"
         "        proxy_hide_header X-Accel-Buffering;\n"
         "        proxy_hide_header X-Accel-Charset;\n"
         "        proxy_hide_header Strict-Transport-Security;\n";
}

// Where a checked request goes: the tunnel's port on this node, or the peer
// listener of the node the check names, from the operator's list. A name
// not on it gets a 502 ("no live upstreams" in the error log), never a
// lookup. Connections to a peer are kept for many requests (nginx's default
// is 1000): each new one costs a TLS handshake with both certificates.
std::string peer_routes(const RelaySettings& s) {
  std::string routes =
      "map $barkline_node $barkline_camera {\n"
      "    \"\" http://127.0.0.1:$barkline_port;\n";
  std::string upstreams;
  for (const auto& [name, address] : s.peers) {
    routes += "    " + name + " https://barkline_peer_" + name + ";\n";
    upstreams += "upstream barkline_peer_" + name + " {\n    server " + address +
                 ";\n    keepalive 16;\n    keepalive_requests 100000;\n}\n";
  }
  return routes +
         "    default http://barkline_unknown_peer;\n"
         "}\n"
         "map $barkline_node $barkline_peer_role {\n"
         "    \"\" \"\";\n"
         "    default $barkline_role;\n"
         "}\n"
         "upstream barkline_unknown_peer {\n"
         "    server 127.0.0.1:1 down;\n"
         "}\n" +
         upstreams;
}

// This node as a client of its peers: its own certificate, and the peer's
// certificate checked against the peers' CA and for the peer's name. A peer
// that has just died keeps its tunnel records for a while; a request routed
// to it fails after a few seconds (two lost SYNs' worth on the private
// network, the TLS handshake included) rather than nginx's default minute.
// It applies to this location's tunnel ports too, which are on loopback.
std::string peer_client(const RelaySettings& s) {
  return "        proxy_connect_timeout 4s;\n"
         "        proxy_ssl_certificate " +
         s.peer_cert.string() +
         ";\n"
         "        proxy_ssl_certificate_key " +
         s.peer_key.string() +
         ";\n"
         "        proxy_ssl_trusted_certificate " +
         s.peer_ca.string() +
         ";\n"
         "        proxy_ssl_verify on;\n"
         "        proxy_ssl_verify_depth 2;\n"
         "        proxy_ssl_name $barkline_node;\n"
         "        proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
         "        proxy_ssl_session_reuse on;\n";
}

// The peer listener keeps a yes to a check for a second, keyed on all the
// check is told: the camera's host, the access kind, the method, the Origin
// and the URI (a stream of pictures asks the same again and again). The
// asking node checks the browser's grant at every request, so a revocation
// still stops requests there at once; here, a tunnel that has ended is
// answered as gone at most a second late.
std::string peer_check_cache() {
  return "        proxy_cache barkline_peer_checks;\n"
         "        proxy_cache_key "
         "\"$http_host|$http_x_barkline_role|$request_method|$http_origin|$request_uri\";\n"
         "        proxy_cache_valid 204 1s;\n"
         "        proxy_ignore_headers Cache-Control Expires Set-Cookie Vary X-Accel-Expires "
         "X-Accel-Redirect X-Accel-Limit-Rate X-Accel-Buffering X-Accel-Charset;\n";
}

// The listener the other nodes reach, on the private address only, for the
// cameras whose tunnels this node holds. It takes a camera host's name and
// the access kind the asking node granted, never a port or an address: the
// port is this node's own listener for that camera, and the access kind
// must allow the request's method here too.
std::string peer_listener(const RelaySettings& s, const std::string& svc) {
  std::string known;
  for (const auto& [name, address] : s.peers) known += "    \"~^CN=" + name + "(,|$)\" 1;\n";
  return "\n"
         "# The other nodes of this domain (mutual TLS; only peers on the list).\n"
         "proxy_cache_path " +
         s.peer_check_cache.string() +
         " levels=1:2 keys_zone=barkline_peer_checks:1m max_size=16m inactive=10s"
         " use_temp_path=off;\n"
         "map $ssl_client_s_dn $barkline_known_peer {\n"
         "    default \"\";\n" +
         known +
         "}\n"
         "server {\n"
         "    listen " +
         s.peer_listen +
         " ssl;\n"
         "    ssl_certificate " +
         s.peer_cert.string() +
         ";\n"
         "    ssl_certificate_key " +
         s.peer_key.string() +
         ";\n"
         "    ssl_client_certificate " +
         s.peer_ca.string() +
         ";\n"
         "    ssl_verify_client on;\n"
         "    ssl_verify_depth 2;\n"
         "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         "    client_max_body_size 64k;\n"
         // A peer's connection serves many requests (nginx: 1000).
         "    keepalive_requests 100000;\n"
         "    access_log " +
         s.nginx_log.string() +
         " barkline;\n"
         "    if ($barkline_known_peer = \"\") {\n"
         "        return 403;\n"
         "    }\n" +
         check_location(
             "/_barkline_peer_check", svc + "/peer-check",
             "        proxy_set_header X-Role $http_x_barkline_role;\n" + peer_check_cache()) +
         "    location / {\n"
         "        auth_request /_barkline_peer_check;\n"
         "        auth_request_set $barkline_port $upstream_http_x_port;\n"
         // No tunnel for that camera here (any more): as for a tunnel gone.
         "        error_page 401 = @barkline_not_here;\n"
         "        proxy_pass http://127.0.0.1:$barkline_port;\n" +
         camera_proxy() +
         "        proxy_set_header X-Barkline-Role \"\";\n"
         "    }\n"
         "    location @barkline_not_here {\n"
         "        return 502;\n"
         "    }\n"
         "}\n";
}

}  // namespace

std::string nginx_site(const RelaySettings& s) {
  // A kept-alive pool to the service: every camera request is checked first.
  std::string svc = "http://barkline_service";
  std::string pub = str(s.public_port);
  std::string tls = "    ssl_certificate " + s.cert.string() + ";\n    ssl_certificate_key " +
                    s.cert_key.string() +
                    ";\n"
                    "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                    "    ssl_prefer_server_ciphers off;\n";
  std::string hsts =
      "        add_header Strict-Transport-Security \"max-age=31536000; includeSubDomains\" "
      "always;\n";
  std::string to_service = "        proxy_pass " + svc +
                           ";\n"
                           "        proxy_http_version 1.1;\n"
                           "        proxy_set_header Connection \"\";\n"
                           "        proxy_set_header Host $http_host;\n"
                           "        proxy_set_header X-Real-IP $remote_addr;\n"
                           "        proxy_set_header X-Forwarded-For \"\";\n";
  std::string d = s.domain;
  return "# Written by barkline-relay init.\n"
         "limit_req_zone $binary_remote_addr zone=barkline_codes:10m rate=6r/m;\n"
         "limit_req_zone $binary_remote_addr zone=barkline_enroll:10m rate=60r/m;\n"
         "map $http_cookie $barkline_cred {\n"
         "    \"~(?:^|;\\s*)__Host-bk=(?<c>[A-Za-z0-9_-]+)\" $c;\n"
         "    default \"\";\n"
         "}\n"
         "limit_conn_zone $barkline_cred zone=barkline_cred:10m;\n"
         "upstream barkline_service {\n"
         "    server " +
         (s.service_socket.empty() ? "127.0.0.1:" + str(s.service_port)
                                   : "unix:" + s.service_socket.string()) +
         ";\n"
         "    keepalive 16;\n"
         "}\n" +
         peer_routes(s) +
         "log_format barkline '$remote_addr [$time_local] \"$request_method $host $uri\" "
         "$status $body_bytes_sent';\n"
         "\n"
         "# Port " +
         str(s.http_port) +
         " only redirects.\n"
         "server {\n"
         "    listen " +
         str(s.http_port) + ";\n    listen [::]:" + str(s.http_port) +
         ";\n"
         "    server_name " +
         d + " *." + d +
         ";\n"
         "    access_log off;\n"
         "    return 301 https://$host" +
         (s.public_port == 443 ? "" : ":" + pub) +
         "$request_uri;\n"
         "}\n"
         "\n"
         "# Unknown TLS names get no certificate at all.\n"
         "server {\n"
         "    listen " +
         pub + " ssl default_server;\n    listen [::]:" + pub +
         " ssl default_server;\n"
         "    ssl_reject_handshake on;\n"
         "}\n"
         "\n"
         "# The relay's own host: enrolment, the viewer page, the update feed.\n"
         "server {\n"
         "    listen " +
         pub + " ssl;\n    listen [::]:" + pub +
         " ssl;\n"
         "    server_name " +
         d + ";\n" + tls +
         "    client_max_body_size 4k;\n"
         "    access_log " +
         s.nginx_log.string() +
         " barkline;\n"
         "    location = /enroll {\n"
         "        limit_req zone=barkline_enroll burst=100 nodelay;\n" +
         hsts + to_service +
         "    }\n"
         "    location = /api/add {\n"
         "        limit_req zone=barkline_codes burst=5 nodelay;\n"
         "        limit_req_status 429;\n" +
         hsts + to_service +
         "    }\n"
         "    location = /latest.json {\n"
         "        root " +
         s.feed.string() + ";\n" + hsts +
         "    }\n"
         "    location /updates/ {\n"
         "        root " +
         s.feed.string() + ";\n" + hsts +
         "    }\n"
         "    location / {\n" +
         hsts + to_service +
         "    }\n"
         "}\n"
         "\n"
         "# Camera hosts: every request is first checked by the relay service, and\n"
         "# nothing the camera sends can set cookies or steer nginx.\n"
         "server {\n"
         "    listen " +
         pub + " ssl;\n    listen [::]:" + pub +
         " ssl;\n"
         "    server_name *." +
         d + ";\n" + tls +
         "    client_max_body_size 64k;\n"
         "    access_log " +
         s.nginx_log.string() + " barkline;\n" +
         check_location("/_barkline_check", svc + "/check",
                        "        proxy_set_header Cookie $http_cookie;\n") +
         "    location /.barkline/ {\n"
         "        limit_req zone=barkline_enroll burst=100 nodelay;\n" +
         hsts + "        add_header Content-Security-Policy \"frame-ancestors 'self'\" always;\n" +
         to_service +
         "    }\n"
         "    location / {\n"
         "        auth_request /_barkline_check;\n"
         "        auth_request_set $barkline_port $upstream_http_x_port;\n"
         "        auth_request_set $barkline_node $upstream_http_x_node;\n"
         "        auth_request_set $barkline_role $upstream_http_x_role;\n"
         "        limit_conn barkline_cred 16;\n"
         "        proxy_pass $barkline_camera;\n" +
         camera_proxy() +
         // Only a request for another node carries the access kind granted
         // here; nothing the browser sends under that name gets through.
         "        proxy_set_header X-Barkline-Role $barkline_peer_role;\n" +
         (s.has_peer_listener() ? peer_client(s) : "") + hsts +
         "        add_header Content-Security-Policy \"frame-ancestors 'self'\" always;\n"
         "    }\n"
         "}\n" +
         (s.has_peer_listener() ? peer_listener(s, svc) : "");
}

std::string service_unit(const RelaySettings& s, const SetupPaths& p) {
  // The socket's folder is made at every start (/run is emptied at boot),
  // by root ("+"), setgid to nginx's group so that the socket is nginx's to
  // reach and nobody else's.
  std::string socket_folder;
  std::string writable = s.state.string();
  if (!s.service_socket.empty()) {
    auto folder = s.service_socket.parent_path().string();
    socket_folder = "ExecStartPre=+/usr/bin/install -d -m 2750 -o " + s.service_user + " -g " +
                    s.nginx_group + " " + folder + "\n";
    writable += " " + folder;
  }
  return "[Unit]\n"
         "Description=Barkline relay service (enrolment, viewer access)\n"
         "Documentation=man:barkline-relay(8)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "User=" +
         s.service_user + "\nGroup=" + s.service_user + "\n" + socket_folder +
         "ExecStart=" + p.program.string() + " serve --state " + s.state.string() +
         "\n"
         "Restart=on-failure\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" +
         writable +
         "\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         // Netlink: the kernel's list of listening sockets, which tells a
         // tunnel held here.
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "CapabilityBoundingSet=\n"
         "SystemCallFilter=@system-service\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string reaper_unit(const RelaySettings& s, const SetupPaths& p) {
  return "[Unit]\n"
         "Description=Barkline relay reconciler (ends tunnels of revoked cameras)\n"
         "Documentation=man:barkline-relay(8)\n"
         "After=ssh.service\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         p.program.string() + " reconcile --state " + s.state.string() +
         " --loop\n"
         "Restart=always\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "ReadWritePaths=" +
         s.state.string() +
         "\n"
         // CAP_NET_ADMIN and netlink: a draining node refuses new SSH
         // connections in the firewall; the network: the shared database
         // and asking sshd for its host keys.
         "CapabilityBoundingSet=CAP_KILL CAP_SYS_PTRACE CAP_DAC_OVERRIDE CAP_NET_ADMIN\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace barkline::relayd
