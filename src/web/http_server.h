// The web server of an instance in its least form: it records its start-up
// arguments and serves nothing yet. The program starts one when asked for.
#pragma once

#include <cstdint>
#include <string>

class ParSet;

class HttpServer {
public:
    // Takes the whitelist as the admitted client addresses (127.0.0.1 always).
    HttpServer(int32_t instance_index, uint16_t port, const char* whitelist, int32_t a, int32_t b,
               ParSet* parset);
    virtual ~HttpServer();

    int32_t instance_index;
    uint16_t port;
    std::string whitelist;
    ParSet* parset;
};
