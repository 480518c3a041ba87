/*
 * Builds a tree of accessibility objects in memory for code that walks between parents and
 * children. A parent keeps its children in a list, while links to the parent and window are weak,
 * so the tree has no ownership cycle and a test must hold on to the root itself. Questions without
 * stored data get an empty or false answer.
 */
#pragma once

#include "platform/AccessibleElement.h"

#include <memory>

// A node of a fake accessibility tree: frame in accessibility coordinates (y downward).
class AccessibleTreeNode final : public AccessibleElement
{
public:
    // Nodes have to come from here, since add() depends on the self link set below.
    static std::shared_ptr<AccessibleTreeNode> make(qint32 pid, const QString& role,
                                                    const QRectF& frame = {})
    {
        auto node = std::make_shared<AccessibleTreeNode>();
        node->pid = pid;
        node->roleValue = role;
        // A rectangle with zero width and height counts as no frame, so frame() then answers
        // nullopt instead of an empty rectangle.
        if (!frame.isNull())
            node->frameValue = frame;
        node->self = node;
        return node;
    }
    // Links both directions. The child's parent is copied from self, so a node without it would
    // leave parent() null.
    void add(const std::shared_ptr<AccessibleTreeNode>& child)
    {
        child->parentNode = self;
        kids.append(child);
    }

    qint32 processIdentifier() const override { return pid; }
    std::optional<QString> role() const override { return roleValue; }
    std::optional<QString> subrole() const override { return std::nullopt; }
    bool isTerminal() const override { return false; }
    bool isSelectedTextSettable() const override { return false; }
    bool isHidden() const override { return false; }
    std::optional<QString> value() const override { return std::nullopt; }
    std::optional<QString> title() const override { return std::nullopt; }
    std::optional<TextRange> selectedTextRange() const override { return std::nullopt; }
    std::optional<QRectF> frame() const override { return frameValue; }
    std::optional<QString> documentAddress() const override { return std::nullopt; }
    AccessibleRef parent() const override { return parentNode.lock(); }
    AccessibleRef window() const override { return windowNode.lock(); }
    QList<AccessibleRef> children() const override
    {
        // Counts listings so that a test can tell how much of the tree was walked; mutable because
        // the question is const.
        ++childReads;
        return kids;
    }
    std::optional<QStringList> actionNames() const override { return actions; }
    int setFocused() override { return 0; }
    bool setSelectedText(const QString&) override { return false; }
    bool isEqual(const AccessibleElement& other) const override { return &other == this; }

    qint32 pid = 0;
    std::optional<QString> roleValue;
    std::optional<QRectF> frameValue;
    std::optional<QStringList> actions;
    std::weak_ptr<AccessibleTreeNode> self, parentNode;
    std::weak_ptr<AccessibleElement> windowNode;
    QList<AccessibleRef> kids;
    mutable int childReads = 0;
};
