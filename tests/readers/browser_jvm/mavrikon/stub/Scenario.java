package mavrikon.stub;

import android.view.accessibility.AccessibilityNodeInfo;
import java.io.BufferedReader;
import java.io.FileReader;
import java.io.FileWriter;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

// The scripted window the stubs serve, read from the file named by SNAPSHOT_TREE, and the
// log of what the helper asked of the platform, appended to the file named by SNAPSHOT_LOG.
//
// Lines: "rootafter N" (the first N root requests find no window; -1: never),
// "cost MS" (each child fetch advances the clock by MS), then one node per line:
// depth TAB visible TAB enabled TAB clickable TAB l,t,r,b TAB text TAB desc TAB class,
// where a text is "-" for none and may hold backslash-u escapes of four hex digits.
public final class Scenario {
  public static final class Node {
    public boolean visible, enabled, clickable;
    public int left, top, right, bottom;
    public String text, desc, cls;
    public final List<Node> children = new ArrayList<>();
  }

  public static Node root;
  public static int rootAfter = 0;
  public static long cost = 0;
  public static int rootRequests = 0;
  public static int live = 0;

  static {
    try {
      load(System.getenv("SNAPSHOT_TREE"));
    } catch (IOException e) {
      throw new RuntimeException(e);
    }
  }

  static String decode(String s) {
    if (s.equals("-")) return null;
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c == '\\' && i + 5 < s.length() && s.charAt(i + 1) == 'u') {
        out.append((char) Integer.parseInt(s.substring(i + 2, i + 6), 16));
        i += 5;
      } else {
        out.append(c);
      }
    }
    return out.toString();
  }

  static void load(String path) throws IOException {
    List<Node> stack = new ArrayList<>();
    try (BufferedReader r = new BufferedReader(new FileReader(path))) {
      String line;
      while ((line = r.readLine()) != null) {
        if (line.isEmpty()) continue;
        if (line.startsWith("rootafter ")) { rootAfter = Integer.parseInt(line.substring(10)); continue; }
        if (line.startsWith("cost ")) { cost = Long.parseLong(line.substring(5)); continue; }
        String[] f = line.split("\t", -1);
        Node s = new Node();
        int depth = Integer.parseInt(f[0]);
        s.visible = f[1].equals("1");
        s.enabled = f[2].equals("1");
        s.clickable = f[3].equals("1");
        String[] b = f[4].split(",");
        s.left = Integer.parseInt(b[0]);
        s.top = Integer.parseInt(b[1]);
        s.right = Integer.parseInt(b[2]);
        s.bottom = Integer.parseInt(b[3]);
        s.text = decode(f[5]);
        s.desc = decode(f[6]);
        s.cls = decode(f[7]);
        while (stack.size() > depth) stack.remove(stack.size() - 1);
        if (depth == 0) root = s; else stack.get(depth - 1).children.add(s);
        stack.add(s);
      }
    }
  }

  public static AccessibilityNodeInfo rootNode() {
    rootRequests++;
    if (root == null || rootAfter < 0 || rootRequests <= rootAfter) return null;
    return new AccessibilityNodeInfo(root);
  }

  public static synchronized void log(String line) {
    String path = System.getenv("SNAPSHOT_LOG");
    if (path == null) return;
    try (FileWriter w = new FileWriter(path, true)) {
      w.write(line + "\n");
    } catch (IOException e) {
      throw new RuntimeException(e);
    }
  }
}
