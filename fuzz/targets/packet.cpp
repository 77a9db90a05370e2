// Response and request packets from the bytes of one report: decoding never
// fails unsafely, and what decodes packs into a form that decodes to the same record.
#include "fuzz_support.h"

using namespace orva;
using namespace orva::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> report(data, size);

    RxResult rx = RxPkgFromData(report);
    if (rx.Pkg) {
        (void)rx.Pkg->String();
        (void)rx.Pkg->Status.String();
        // A checksum failure keeps the record, so its wire form is rebuilt for both.
        OrvaRxPkg p = *rx.Pkg;
        std::vector<uint8_t> wire = p.Pack();
        RxResult again = RxPkgFromData(wire);
        FUZZ_CHECK(again.Pkg && !again.Err);
        FUZZ_CHECK(again.Pkg->Addr == p.Addr && again.Pkg->Status.value == p.Status.value &&
                   again.Pkg->Seq == p.Seq && again.Pkg->Data == p.Data && again.Pkg->crc == p.crc);
    } else {
        FUZZ_CHECK(rx.Err == ErrPackage());
    }

    TxResult tx = TxPkgFromData(report);
    if (tx.Pkg) {
        (void)tx.Pkg->String();
        OrvaTxPkg p = *tx.Pkg;
        std::vector<uint8_t> wire = p.Pack();
        TxResult again = TxPkgFromData(wire);
        FUZZ_CHECK(again.Pkg && !again.Err);
        FUZZ_CHECK(again.Pkg->Addr == p.Addr && again.Pkg->Cmd == p.Cmd && again.Pkg->Seq == p.Seq &&
                   again.Pkg->Data == p.Data);
    } else {
        FUZZ_CHECK(tx.Err == ErrPackage());
    }
    return 0;
}
