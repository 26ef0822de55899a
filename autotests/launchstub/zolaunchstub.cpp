// Writes what it was started with — its name, argument vector, working directory and
// environment — as one JSON object to $ZO_LAUNCHSTUB_DIR/PID.json (written under a temporary
// name and renamed, so a reader never sees half a record), then exits. Without that variable it
// only exits. No Qt: it must start fast and depend on nothing the launcher might get wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

extern char **environ;

namespace
{
std::string jsonString(const char *s)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}
}

int main(int argc, char **argv)
{
    const char *dir = std::getenv("ZO_LAUNCHSTUB_DIR");
    if (!dir || !*dir) {
        return 0;
    }
    const char *slash = std::strrchr(argv[0], '/');
    std::string json = "{\"pid\":" + std::to_string(getpid()) + ",\"name\":" + jsonString(slash ? slash + 1 : argv[0])
        + ",\"argv\":[";
    for (int i = 0; i < argc; ++i) {
        json += (i ? "," : "") + jsonString(argv[i]);
    }
    char cwd[4096];
    json += "],\"cwd\":" + jsonString(getcwd(cwd, sizeof cwd) ? cwd : "") + ",\"env\":{";
    bool first = true;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (!eq) {
            continue;
        }
        json += (first ? "" : ",") + jsonString(std::string(*e, size_t(eq - *e)).c_str()) + ":" + jsonString(eq + 1);
        first = false;
    }
    json += "}}\n";

    const std::string base = std::string(dir) + "/" + std::to_string(getpid());
    const std::string tmp = base + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        return 1;
    }
    std::fwrite(json.data(), 1, json.size(), f);
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), (base + ".json").c_str()) != 0) {
        return 1;
    }
    return 0;
}
