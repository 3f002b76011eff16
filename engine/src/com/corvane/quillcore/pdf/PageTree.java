package com.corvane.quillcore.pdf;

import com.corvane.quillcore.Refusal;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import org.apache.pdfbox.cos.COSArray;
import org.apache.pdfbox.cos.COSBase;
import org.apache.pdfbox.cos.COSDictionary;
import org.apache.pdfbox.cos.COSName;
import org.apache.pdfbox.pdmodel.PDDocument;

/**
 * The page tree as readers walk it, from the catalog down through /Kids. The library finds a page
 * by the /Count of each node and walks back up by /Parent; a tree that loops, names a page twice
 * or a missing one, or miscounts would have it stamp another page than the user chose, or fail
 * half-way, so such a document is refused. /Parent is not trusted: the update reaches a page
 * through the nodes whose /Kids hold it.
 */
final class PageTree {
    private final Map<COSDictionary, COSDictionary> parents = new IdentityHashMap<>();

    private PageTree() {}

    static PageTree of(PDDocument doc) throws Refusal {
        if (!(doc.getDocumentCatalog().getCOSObject().getDictionaryObject(COSName.PAGES) instanceof COSDictionary root)) {
            throw damaged("it has no pages");
        }
        PageTree tree = new PageTree();
        tree.parents.put(root, null);
        List<COSDictionary> order = new ArrayList<>();
        Deque<COSDictionary> todo = new ArrayDeque<>();
        todo.push(root);
        while (!todo.isEmpty()) {
            COSDictionary node = todo.pop();
            order.add(node);
            for (COSDictionary kid : kids(node)) {
                if (tree.parents.containsKey(kid)) throw damaged("its page tree loops back on itself");
                tree.parents.put(kid, node);
                todo.push(kid);
            }
        }
        // Kids before their nodes: each node's pages are counted from its kids' counts.
        Map<COSDictionary, Integer> pages = new IdentityHashMap<>();
        for (int i = order.size() - 1; i >= 0; i--) {
            COSDictionary node = order.get(i);
            if (!isNode(node)) {
                pages.put(node, 1);
                continue;
            }
            int n = 0;
            for (COSDictionary kid : kids(node)) n += pages.get(kid);
            if (node.getInt(COSName.COUNT, -1) != n) throw damaged("its page count does not match its pages");
            pages.put(node, n);
        }
        return tree;
    }

    /** A node of the tree rather than a page, as the library tells them apart. */
    private static boolean isNode(COSDictionary d) {
        return COSName.PAGES.equals(d.getCOSName(COSName.TYPE)) || d.containsKey(COSName.KIDS);
    }

    private static List<COSDictionary> kids(COSDictionary node) throws Refusal {
        if (!isNode(node)) return List.of();
        if (!(node.getDictionaryObject(COSName.KIDS) instanceof COSArray array)) {
            throw damaged("its page tree has a node without pages");
        }
        List<COSDictionary> out = new ArrayList<>(array.size());
        for (int i = 0; i < array.size(); i++) {
            if (!(array.getObject(i) instanceof COSDictionary kid)) throw damaged("its page tree names a page that is missing");
            out.add(kid);
        }
        return out;
    }

    private static Refusal damaged(String what) {
        return Refusal.unprocessable("The PDF is damaged: " + what);
    }

    /**
     * Marks the page for the update together with the nodes above it and their /Kids: the update
     * holds what is marked and reached from the catalog through marked objects.
     */
    void markForUpdate(COSDictionary page) {
        for (COSDictionary d = page; d != null; d = parents.get(d)) {
            d.setNeedToBeUpdated(true);
            COSBase kids = d.getDictionaryObject(COSName.KIDS);
            if (kids instanceof COSArray a) a.setNeedToBeUpdated(true);
        }
    }
}
