// Move-only owner of a ZynDataC, so that every exception path releases
// the series it was building.
#ifndef ZYN_OWNED_SERIES_H
#define ZYN_OWNED_SERIES_H

#include "c_backend.h"

namespace zyn::detail {

class OwnedSeries {
public:
    OwnedSeries() : data_{nullptr, nullptr, 0, 0} {}
    explicit OwnedSeries(ZynDataC data) : data_(data) {}
    ~OwnedSeries() { free_zyn_data(&data_); }

    OwnedSeries(OwnedSeries&& other) noexcept : data_(other.release()) {}
    OwnedSeries& operator=(OwnedSeries&& other) noexcept {
        if (this != &other) {
            free_zyn_data(&data_);
            data_ = other.release();
        }
        return *this;
    }
    OwnedSeries(const OwnedSeries&) = delete;
    OwnedSeries& operator=(const OwnedSeries&) = delete;

    const ZynDataC* get() const { return &data_; }
    ZynDataC* get_mut() { return &data_; }
    const ZynDataC& operator*() const { return data_; }
    const ZynDataC* operator->() const { return &data_; }

    // Hands the arrays to the caller; this owner is left empty.
    ZynDataC release() {
        ZynDataC out = data_;
        data_ = ZynDataC{nullptr, nullptr, 0, data_.dimension};
        return out;
    }

private:
    ZynDataC data_;
};

}  // namespace zyn::detail

#endif  // ZYN_OWNED_SERIES_H
