/*
 * Shows the database's tree of nodes as rows and runs the insert, edit and delete commands on
 * them. Refill builds new rows from the tree; a row carries the address of its node, and NodeOfRow
 * passes that address through Live before a command uses it. Moving the selection or the focus
 * makes the selected node the database's current node, and the item dialogs start from that
 * current node. Nothing here calls Refill, so the rows follow an edit once whoever receives the
 * edited signal rebuilds them.
 */
#include "shell/CTree.h"

#include "access/COstrelDoc.h"
#include "access/ItemEditModel.h"
#include "platform/Notifier.h"
#include "shell/ShellResources.h"
#include "shell/pages/CItemEditDlg.h"

#include <QHeaderView>
#include <QKeyEvent>

#include <functional>

namespace vs {

namespace {

constexpr int kNodeRole = Qt::UserRole + 1;

// Walks depth first from root and compares addresses. node itself is never dereferenced, so a
// pointer to a node already deleted may be passed; root must not be null.
bool Contains(const CTreeNode* root, const CTreeNode* node)
{
    if (root == node)
        return true;
    for (const auto& c : root->children)
        if (Contains(c.get(), node))
            return true;
    return false;
}

} // namespace

CTree::CTree(COstrelDoc& doc, QWidget* parent)
    : QTreeWidget(parent)
    , m_doc(doc)
    , m_db(doc.Database())
{
    setObjectName(QStringLiteral("itemTree"));
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    // mouseDoubleClickEvent opens and closes the rows itself; with Qt's own handling on as well,
    // the two toggles would cancel out.
    setExpandsOnDoubleClick(false);
    setIconSize(QSize(16, 16));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &CTree::OnSelectionChanged);
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* row) {
        if (CTreeNode* n = NodeOfRow(row))
            n->expanded = true;
    });
    connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* row) {
        if (CTreeNode* n = NodeOfRow(row))
            n->expanded = false;
    });
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // The clicked row becomes current before the signal goes out, so the menu's commands find
        // it through SelectedNode. A click on empty space leaves the selection as it was.
        if (QTreeWidgetItem* row = itemAt(pos))
            setCurrentItem(row);
        emit contextMenuAt(viewport()->mapToGlobal(pos));
    });
}

CTreeNode* CTree::Live(const CTreeNode* node) const
{
    if (!node)
        return nullptr;
    // The lock is not recursive, so it is taken here only when this thread does not already hold
    // it through a database call.
    std::unique_lock lock(m_db.Lock(), std::defer_lock);
    if (!m_lockHeld)
        lock.lock();
    CTreeNode* root = m_db.Root();
    return root && Contains(root, node) ? const_cast<CTreeNode*>(node) : nullptr;
}

CTreeNode* CTree::NodeOfRow(const QTreeWidgetItem* row) const
{
    if (!row)
        return nullptr;
    auto* n = static_cast<CTreeNode*>(row->data(0, kNodeRole).value<void*>());
    return Live(n);
}

CTreeNode* CTree::SelectedNode() const
{
    return NodeOfRow(currentItem());
}

QTreeWidgetItem* CTree::ItemOf(const CTreeNode* node) const
{
    for (QTreeWidgetItemIterator it(const_cast<CTree*>(this)); *it; ++it)
        if ((*it)->data(0, kNodeRole).value<void*>() == node)
            return *it;
    return nullptr;
}

// Fills one row and recurses into the children. Refill calls it with the database lock held, and
// node->item must not be null; a child without an item is left out together with everything below
// it.
void CTree::AddRows(QTreeWidgetItem* row, CTreeNode* node)
{
    const auto& images = ItemImages();
    row->setText(0, QString::fromStdString(node->item->NameText()));
    int image = node->item->GetImage();
    // An index outside the image list, such as -1, leaves the row without an icon.
    if (image >= 0 && image < images.size())
        row->setIcon(0, QIcon(images[image]));
    row->setData(0, kNodeRole, QVariant::fromValue(static_cast<void*>(node)));
    for (auto& c : node->children) {
        if (!c->item)
            continue;
        auto* child = new QTreeWidgetItem(row);
        AddRows(child, c.get());
    }
}

void CTree::Refill()
{
    // Read before clear(), which deletes the rows. The pointer is later only compared with the new
    // rows' addresses.
    CTreeNode* selected = SelectedNode();
    m_filling = true;
    clear();
    // The open flags are collected under the lock and applied after it is released: setExpanded
    // emits itemExpanded, whose handler locks again in Live and would hang.
    std::vector<std::pair<QTreeWidgetItem*, bool>> expand;
    {
        std::lock_guard lock(m_db.Lock());
        if (CTreeNode* root = m_db.Root(); root && root->item) {
            auto* top = new QTreeWidgetItem(this);
            AddRows(top, root);
            for (QTreeWidgetItemIterator it(this); *it; ++it) {
                auto* n = static_cast<CTreeNode*>((*it)->data(0, kNodeRole).value<void*>());
                expand.emplace_back(*it, n->expanded);
            }
        }
    }
    for (auto& [row, open] : expand)
        row->setExpanded(open);
    QTreeWidgetItem* again = selected ? ItemOf(selected) : nullptr;
    // When the old node has no row any more, the top row becomes current. m_filling is still set,
    // so the database's current node is not changed by the rebuild.
    setCurrentItem(again ? again : topLevelItem(0));
    m_filling = false;
}

void CTree::SelectNode(CTreeNode* node)
{
    if (QTreeWidgetItem* row = ItemOf(node)) {
        // Opens the ancestors first, so that the row is visible when it is scrolled to.
        for (QTreeWidgetItem* p = row->parent(); p; p = p->parent())
            p->setExpanded(true);
        setCurrentItem(row);
        scrollToItem(row);
    }
}

void CTree::ExpandNode(CTreeNode* node)
{
    if (!Live(node))
        return;
    // The flag is kept on the node, not just on the row, so the next Refill opens the node again
    // even if it has no row now.
    node->expanded = true;
    if (QTreeWidgetItem* row = ItemOf(node))
        row->setExpanded(true);
}

void CTree::OnSelectionChanged()
{
    if (m_filling)
        return;
    m_db.SetCurrentNode(SelectedNode());
    emit selectionMoved();
}

void CTree::focusInEvent(QFocusEvent* event)
{
    QTreeWidget::focusInEvent(event);
    // A command run with another target may have moved the database's current node away from this
    // tree's row, so regaining the focus sets it back. With no row selected it is left alone.
    if (CTreeNode* n = SelectedNode())
        m_db.SetCurrentNode(n);
    emit selectionMoved();
}

void CTree::InsertItem(bool user, CTreeNode* target)
{
    target = Live(target);
    if (!target || !target->item)
        return;
    if (target->item->GetType() == kItemUser) {
        GetNotifier().Show("Cannot insert in a user !", MsgKind::Warning);
        return;
    }
    // The model receives the database but no node, so the current node has to be set before it is
    // built.
    m_db.SetCurrentNode(target);
    ItemDialogModel model(m_db, EditMode::Insert, user);
    if (!model.Valid())
        return;
    bool ok;
    if (user) {
        CUserDlg dlg(model, m_db, this);
        ok = dlg.exec() == QDialog::Accepted;
    } else {
        CGroupDlg dlg(model, m_db, this);
        ok = dlg.exec() == QDialog::Accepted;
    }
    // The dialog ran its own event loop, during which the tree may have changed; ExpandNode looks
    // target up again before touching it.
    if (ok)
        ExpandNode(target);
    m_db.SetModified(true);
    emit edited();
}

void CTree::EditSettings(CTreeNode* node)
{
    node = Live(node);
    if (!node || !node->item)
        return;
    m_db.SetCurrentNode(node);
    bool user = node->item->GetType() == kItemUser;
    ItemDialogModel model(m_db, EditMode::Modify, user);
    if (!model.Valid())
        return;
    if (user) {
        CUserDlg dlg(model, m_db, this);
        dlg.exec();
    } else {
        CGroupDlg dlg(model, m_db, this);
        dlg.exec();
    }
    m_db.SetModified(true);
    emit edited();
}

void CTree::DeleteSelected()
{
    CTreeNode* node = SelectedNode();
    if (!node || node == m_db.Root())
        return;
    // Read now, because node must not be used once it has been deleted.
    CTreeNode* parent = node->parent;
    if (m_doc.DeleteWithConfirm(node))
        SelectNode(parent);
    m_db.SetModified(true);
    emit edited();
}

void CTree::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Delete:
        // Delete with a modifier, such as Shift+Delete, goes on to the base class.
        if (event->modifiers() == Qt::NoModifier) {
            DeleteSelected();
            return;
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        EditSettings(SelectedNode());
        return;
    default:
        break;
    }
    QTreeWidget::keyPressEvent(event);
}

void CTree::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTreeWidget::mouseDoubleClickEvent(event);
    // Acts on the row under the mouse, not on the selection; a double click below the last row
    // finds none and does nothing.
    CTreeNode* node = NodeOfRow(itemAt(event->position().toPoint()));
    if (!node)
        return;
    if (node->item->GetType() == kItemUser)
        EditSettings(node);
    else if (QTreeWidgetItem* row = ItemOf(node))
        row->setExpanded(!row->isExpanded());
}

} // namespace vs
