// The maker's catalogue and firmware packages on a local HTTPS server, and the
// settings that point orva-cmd-test-maker at it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/https_server.h"
#include "sim/firmware_package.h"
#include "sim/maker_server.h"

namespace orva::test {

// The simulated maker on HTTPS at 127.0.0.1: the catalogue and every package it
// names, signed with the simulator's key. orva-cmd-test-maker, given env(),
// downloads from here, trusts this server's CA and verifies with that key.
class MakerSite {
public:
    MakerSite(const std::filesystem::path& dir, sim::MakerConfig cfg = {})
        : https_(dir), catalogueUrl_(https_.url("/transfer/orva-sensors/orva-sensors.json")), maker_(catalogueUrl_, cfg) {
        const std::string origin = https_.url("");
        serve(catalogueUrl_, origin);
        auto cat = nlohmann::json::parse(body(catalogueUrl_));
        for (auto& [name, model] : cat["models"].items())
            for (auto& v : model["firmware"]["variants"]) serve(v["url"].get<std::string>(), origin);
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"ORVA_TEST_CATALOGUE_URL", catalogueUrl_},
                {"ORVA_TEST_TRUSTED_CERTIFICATES", https_.caFile()},
                {"ORVA_TEST_FIRMWARE_KEY", sim::MakerKey::process().publicPem()},
                {"no_proxy", "127.0.0.1"}};
    }

private:
    std::string body(const std::string& url) {
        auto r = maker_.Get(url, 64 << 20);
        return r ? std::string(r->body.begin(), r->body.end()) : std::string();
    }
    void serve(const std::string& url, const std::string& origin) {
        auto r = maker_.Get(url, 64 << 20);
        ASSERT_TRUE(r) << r.error().message();
        https_.route(url.substr(origin.size()),
                     HttpsServer::Route::answer(static_cast<int>(r->status), std::string(r->body.begin(), r->body.end())));
    }

    HttpsServer https_;
    std::string catalogueUrl_;
    sim::MakerServer maker_;
};

}  // namespace orva::test
