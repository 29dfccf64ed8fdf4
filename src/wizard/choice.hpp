// Choice<T>: one of the wizard's lists with its highlighted row. The row is always inside the
// list (0 for an empty one), and moving past either end wraps around.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace velmora {

template <class T>
class Choice {
public:
    Choice() = default;
    // A row outside the list highlights the first.
    explicit Choice(std::vector<T> items, std::size_t row = 0) : items_(std::move(items)) {
        row_ = row < items_.size() ? row : 0;
    }

    const std::vector<T>& items() const { return items_; }
    std::size_t row() const { return row_; }
    // The highlighted element; null for an empty list.
    const T* selected() const { return items_.empty() ? nullptr : &items_[row_]; }

    void move_up() {
        if (!items_.empty()) row_ = row_ == 0 ? items_.size() - 1 : row_ - 1;
    }
    void move_down() {
        if (!items_.empty()) row_ = (row_ + 1) % items_.size();
    }

    bool operator==(const Choice&) const = default;

private:
    std::vector<T> items_;
    std::size_t row_ = 0;
};

}  // namespace velmora
