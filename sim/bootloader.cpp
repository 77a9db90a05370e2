// The simulated sensor's bootloader: identification in bootloader mode, the description and image
// transfers with their checks, apply and leave, and the application kept in flash.
#include "sim/bootloader.h"

#include <algorithm>

#include "sim/firmware_package.h"

#ifndef ORVA_BOOTLOADER_CONFIRM
#error "ORVA_BOOTLOADER_CONFIRM (the word that confirms the bootloader) must be set by the build"
#endif

namespace orva::sim {

using namespace wire;

namespace {

// Bootloader operations.
constexpr uint8_t kOpBegin = 1;
constexpr uint8_t kOpData = 2;
constexpr uint8_t kOpEnd = 3;
constexpr uint8_t kOpApply = 4;
constexpr uint8_t kOpLeave = 10;

// Bootloader statuses (the first two bytes of every answer).
constexpr uint16_t kBlOk = 1;
constexpr uint16_t kBlOkReceived = 5;
constexpr uint16_t kBlOkWait = 6;
constexpr uint16_t kBlImageReceived = 10;
constexpr uint16_t kBlErrorCmd = 52;
constexpr uint16_t kBlErrorSelectedDesc = 70;
constexpr uint16_t kBlErrorSelectedDescType = 71;
constexpr uint16_t kBlErrorInDesc = 90;
constexpr uint16_t kBlErrorNoSpace = 110;
constexpr uint16_t kBlErrorSequence = 111;
constexpr uint16_t kBlErrorSize = 112;
constexpr uint16_t kBlErrorLength = 113;
constexpr uint16_t kBlErrorSignature = 130;
constexpr uint16_t kBlErrorValidation = 131;
constexpr uint16_t kBlErrorSwNumber = 151;
constexpr uint16_t kBlErrorNoApplication = 154;

// The description: a body and the 64-byte signature; the body is small.
constexpr size_t kSignatureSize = 64;
constexpr size_t kMaxDescription = 1024;

constexpr std::string_view kConfirmWord = ORVA_BOOTLOADER_CONFIRM;

std::vector<uint8_t> blStatus(uint16_t st) { return Out().u16(st).bytes(); }

}  // namespace

// ---- What flash holds and what the sensor reports about it.

Bootloader::Bootloader(const SensorConfig& cfg) : cfg_(cfg) {
    const auto& fw = cfg_.firmware;
    if (!cfg_.bootloader.applicationErased) app_ = InstalledApplication{fw.swNumber, fw.swMajor, fw.swMinor, fw.desc};
    if (cfg_.bootloader.startInBootloader || !app_) nextStart_ = FirmwareMode::Bootloader;
}

void Bootloader::powerUp() {
    // The firmware that starts: as chosen before the restart, the bootloader when
    // flash holds no application.
    mode_ = nextStart_.value_or(mode_);
    nextStart_.reset();
    if (!app_) mode_ = FirmwareMode::Bootloader;
    transfer_ = {};
    description_.reset();
    imageReady_ = false;
}

void Bootloader::restore(FirmwareMode nextStart, std::optional<InstalledApplication> app) {
    app_ = std::move(app);
    nextStart_ = nextStart;
}

std::vector<uint8_t> Bootloader::descriptionBlob() const {
    const auto& fw = cfg_.firmware;
    Out d;
    d.u8(1);  // layout of the description
    if (mode_ == FirmwareMode::Bootloader) {
        d.u16(fw.blMinor).u16(fw.blMajor).u16(fw.printNumber).u16(fw.blSwNumber).u8(fw.hwConfig).u16(fw.prodData);
        d.text(fw.blDesc);
    } else {
        const InstalledApplication& a = *app_;
        d.u16(a.swMinor).u16(a.swMajor).u16(fw.printNumber).u16(a.swNumber).u8(fw.hwConfig).u16(fw.prodData);
        d.text(a.desc);
    }
    d.entry(1, Out().u16(fw.blSwNumber).u16(fw.blMinor).u16(fw.blMajor).text(fw.blDesc).bytes());
    {
        std::array<uint8_t, 12> uid{0x00, 0x3A, 0x00, 0x21, 0x57, 0x4B, 0x50, 0x4E};
        for (int i = 0; i < 4; ++i) uid[8 + i] = static_cast<uint8_t>(cfg_.serial >> (24 - 8 * i));
        if (cfg_.uid) uid = *cfg_.uid;
        std::vector<uint8_t> lsbFirst(uid.rbegin(), uid.rend());
        d.entry(2, lsbFirst);
    }
    // The bootloader tells which application flash holds.
    if (mode_ == FirmwareMode::Bootloader && app_)
        d.entry(3, Out().u16(app_->swNumber).u16(app_->swMinor).u16(app_->swMajor).text(app_->desc).bytes());
    // One-time programmed at production: the application number the sensor was made for.
    d.entry(4, Out().u32(cfg_.serial).u16(fw.blSwNumber).u16(fw.swNumber).u16(fw.printNumber).u8(fw.hwConfig).bytes());
    return std::move(d).bytes();
}

// ---- Requests in bootloader mode.

Answer Bootloader::discover(const std::vector<uint8_t>& d) const {
    // Plain, or with the bootloader sub-command and its confirmation word.
    if (!d.empty()) {
        if (d[0] != 0x01 || d.size() != 1 + kConfirmWord.size()) return {kStatusCmdError, {}};
        if (!std::equal(kConfirmWord.begin(), kConfirmWord.end(), d.begin() + 1)) return {kStatusCmdError, {}};
    }
    return {kStatusOk, Out().u8(cfg_.protocolVersion).u32(cfg_.serial).u8(1).bytes()};  // class 1: bootloader
}

Answer Bootloader::command(const std::vector<uint8_t>& d, BootloaderEffects& fx) {
    if (d.empty()) return {kStatusPkgError, {}};
    switch (d[0]) {
    case kOpBegin: return begin(d, fx);
    case kOpData: return data(d, fx);
    case kOpEnd: return d.size() == 1 ? end(fx) : Answer{kStatusOk, blStatus(kBlErrorLength)};
    case kOpApply: return d.size() == 1 ? apply(fx) : Answer{kStatusOk, blStatus(kBlErrorLength)};
    case kOpLeave: return d.size() == 1 ? leave(fx) : Answer{kStatusOk, blStatus(kBlErrorLength)};
    default: return {kStatusOk, blStatus(kBlErrorCmd)};
    }
}

Answer Bootloader::begin(const std::vector<uint8_t>& d, BootloaderEffects& fx) {
    if (d.size() != 6) return {kStatusOk, blStatus(kBlErrorLength)};
    const uint8_t target = d[1];
    const uint32_t size = le32(d, 2);
    transfer_ = {};
    if (target == 1) {
        if (size < kSignatureSize || size > kMaxDescription) return {kStatusOk, blStatus(kBlErrorSize)};
        description_.reset();
        imageReady_ = false;
    } else if (target == 2) {
        if (!description_) return {kStatusOk, blStatus(kBlErrorSelectedDesc)};
        if (size > cfg_.bootloader.maxImage) return {kStatusOk, blStatus(kBlErrorNoSpace)};
        auto desc = decodeDescriptionBody(*description_);
        if (!desc || desc->imageSize != size) return {kStatusOk, blStatus(kBlErrorSize)};
        // The image goes where the application was: from here on there is none.
        imageReady_ = false;
        if (app_) {
            app_.reset();
            fx.store = true;
        }
    } else {
        return {kStatusOk, blStatus(kBlErrorSelectedDescType)};
    }
    transfer_.target = target;
    transfer_.size = size;
    transfer_.data.reserve(size);
    return {kStatusOk, blStatus(kBlOk)};
}

Answer Bootloader::data(const std::vector<uint8_t>& d, BootloaderEffects& fx) {
    if (d.size() < 5) return {kStatusOk, blStatus(kBlErrorLength)};
    Transfer& t = transfer_;
    if (t.target == 0 || t.complete || le32(d, 1) != t.data.size()) return {kStatusOk, blStatus(kBlErrorSequence)};
    if (t.data.size() + (d.size() - 5) > t.size) return {kStatusOk, blStatus(kBlErrorLength)};
    t.data.insert(t.data.end(), d.begin() + 5, d.end());
    ++t.chunks;
    if (const auto& at = cfg_.bootloader.unplugAtImageByte; at && t.target == 2 && t.data.size() >= *at) {
        // Gone with this answer, and not back while the simulation runs.
        fx.restart = Restart{Duration::zero(), std::chrono::hours(24)};
    }
    if (t.target == 1) return {kStatusOk, blStatus(kBlOkReceived)};
    if (t.data.size() == t.size) {
        // The whole image: it must be the one the description names.
        auto desc = decodeDescriptionBody(*description_);
        if (simSha256(t.data) != desc->imageSha256) {
            t.target = 0;
            return {kStatusOk, blStatus(kBlErrorValidation)};
        }
        t.complete = true;
        return {kStatusOk, blStatus(kBlImageReceived)};
    }
    // Now and then a flash page is being written: taken, but the host is to wait.
    const size_t every = cfg_.bootloader.waitEvery;
    if (every != 0 && t.chunks % every == 0) return {kStatusOk, blStatus(kBlOkWait)};
    return {kStatusOk, blStatus(kBlOkReceived)};
}

Answer Bootloader::end(BootloaderEffects& fx) {
    Transfer& t = transfer_;
    if (cfg_.bootloader.busy > Duration::zero()) fx.busy = cfg_.bootloader.busy;  // checking takes a while
    if (t.target == 1) {
        if (t.data.size() != t.size) return {kStatusOk, blStatus(kBlErrorLength)};
        const std::vector<uint8_t> received = std::move(t.data);
        t = {};
        std::span<const uint8_t> all(received);
        auto body = all.first(all.size() - kSignatureSize);
        // r and s stand least significant byte first.
        std::array<uint8_t, 64> rs{};
        std::reverse_copy(all.end() - 64, all.end() - 32, rs.begin());
        std::reverse_copy(all.end() - 32, all.end(), rs.begin() + 32);
        auto desc = decodeDescriptionBody(body);
        if (!desc) return {kStatusOk, blStatus(kBlErrorInDesc)};
        if (!MakerKey::process().verify(body, rs)) return {kStatusOk, blStatus(kBlErrorSignature)};
        if (desc->swNumber != cfg_.firmware.swNumber) return {kStatusOk, blStatus(kBlErrorSwNumber)};
        description_ = std::vector<uint8_t>(body.begin(), body.end());
        return {kStatusOk, blStatus(kBlOk)};
    }
    if (t.target == 2) {
        bool complete = t.complete;
        t = {};
        if (!complete) return {kStatusOk, blStatus(kBlErrorLength)};
        imageReady_ = true;
        return {kStatusOk, blStatus(kBlOk)};
    }
    return {kStatusOk, blStatus(kBlErrorSequence)};
}

Answer Bootloader::apply(BootloaderEffects& fx) {
    if (!imageReady_ || !description_) return {kStatusOk, blStatus(kBlErrorSequence)};
    auto desc = decodeDescriptionBody(*description_);
    app_ = InstalledApplication{desc->swNumber, desc->swMajor, desc->swMinor, desc->text};
    imageReady_ = false;
    description_.reset();
    if (cfg_.bootloader.busy > Duration::zero()) fx.busy = cfg_.bootloader.busy;
    fx.store = true;
    return {kStatusOk, blStatus(kBlOk)};
}

Answer Bootloader::leave(BootloaderEffects& fx) {
    if (!app_) return {kStatusOk, blStatus(kBlErrorNoApplication)};
    nextStart_ = FirmwareMode::Application;
    // Answers this request, then nothing until the application is up.
    fx.restart = Restart{cfg_.restartOff, cfg_.restartDown};
    fx.store = true;
    return {kStatusOk, blStatus(kBlOkWait)};
}

}  // namespace orva::sim
