// The web server (see http_server.h).
#include "web/http_server.h"

HttpServer::HttpServer(int32_t instance_index_, uint16_t port_, const char* whitelist_, int32_t /*a*/,
                       int32_t /*b*/, ParSet* parset_)
    : instance_index(instance_index_), port(port_), whitelist(whitelist_ ? whitelist_ : ""), parset(parset_) {}

HttpServer::~HttpServer() = default;
