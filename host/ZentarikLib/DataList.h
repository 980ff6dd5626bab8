#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Zentarik
{
class Data;

/// An ordered list of shared data items: the input an algorithm is created for, or the output it hands
/// to the host.
class DataList
{
public:
    using Item = std::shared_ptr<Data>;

    DataList() = default;
    /// The non-null items of `items`, in order.
    DataList(std::initializer_list<Item> items);

    /// Appends an item; null items are not added.
    void add(Item item);
    /// Number of items.
    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    /// Item at `index`; throws std::out_of_range past the end.
    const Item& at(std::size_t index) const { return m_items.at(index); }
    /// Items that are of type T (or derived from it), in list order.
    template <typename T> std::vector<std::shared_ptr<T>> all() const
    {
        std::vector<std::shared_ptr<T>> result;
        for (const Item& item : m_items)
            if (auto typed = std::dynamic_pointer_cast<T>(item))
                result.push_back(std::move(typed));
        return result;
    }
    void clear() { m_items.clear(); }

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

private:
    std::vector<Item> m_items;
};

} // namespace Zentarik
