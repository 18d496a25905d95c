# Prints the accessibility tree of the active window as one XML document on standard
# output. Run with: CLASSPATH=<this dex> app_process / com.mavrikon.accessibility.Snapshot
# Exit status 0 with the document, or 1 with one line on standard error and nothing on
# standard output. The document is built in memory first, so the host never gets half a tree.
.class public final Lcom/mavrikon/accessibility/Snapshot;
.super Ljava/lang/Object;
.source "Snapshot.java"


# uptime (ms) after which the traversal gives up
.field private static deadline:J

# nodes visited so far in this process
.field private static nodes:I


.method public constructor <init>()V
    .registers 1

    invoke-direct {p0}, Ljava/lang/Object;-><init>()V
    return-void
.end method


.method public static main([Ljava/lang/String;)V
    # v1 handler thread, v2 automation (or null), v9 root (or null), v3 exit status
    .registers 17

    invoke-static {}, Landroid/os/Looper;->getMainLooper()Landroid/os/Looper;
    move-result-object v0
    if-nez v0, :have_looper
    invoke-static {}, Landroid/os/Looper;->prepareMainLooper()V

    :have_looper
    new-instance v1, Landroid/os/HandlerThread;
    const-string v0, "MavrikonAccessibility"
    invoke-direct {v1, v0}, Landroid/os/HandlerThread;-><init>(Ljava/lang/String;)V
    invoke-virtual {v1}, Landroid/os/HandlerThread;->start()V

    const/4 v2, 0x0
    const/4 v9, 0x0

    :try_start
    # the connection: a hidden class, built through its no-argument constructor
    const-string v0, "android.app.UiAutomationConnection"
    invoke-static {v0}, Ljava/lang/Class;->forName(Ljava/lang/String;)Ljava/lang/Class;
    move-result-object v0
    const/4 v3, 0x0
    new-array v3, v3, [Ljava/lang/Class;
    invoke-virtual {v0, v3}, Ljava/lang/Class;->getDeclaredConstructor([Ljava/lang/Class;)Ljava/lang/reflect/Constructor;
    move-result-object v0
    const/4 v3, 0x1
    invoke-virtual {v0, v3}, Ljava/lang/reflect/Constructor;->setAccessible(Z)V
    const/4 v3, 0x0
    new-array v3, v3, [Ljava/lang/Object;
    invoke-virtual {v0, v3}, Ljava/lang/reflect/Constructor;->newInstance([Ljava/lang/Object;)Ljava/lang/Object;
    move-result-object v4

    # UiAutomation(Looper, IUiAutomationConnection)
    const-string v0, "android.app.IUiAutomationConnection"
    invoke-static {v0}, Ljava/lang/Class;->forName(Ljava/lang/String;)Ljava/lang/Class;
    move-result-object v5
    const/4 v3, 0x2
    new-array v6, v3, [Ljava/lang/Class;
    const-class v7, Landroid/os/Looper;
    const/4 v3, 0x0
    aput-object v7, v6, v3
    const/4 v3, 0x1
    aput-object v5, v6, v3
    const-class v0, Landroid/app/UiAutomation;
    invoke-virtual {v0, v6}, Ljava/lang/Class;->getDeclaredConstructor([Ljava/lang/Class;)Ljava/lang/reflect/Constructor;
    move-result-object v0
    const/4 v3, 0x1
    invoke-virtual {v0, v3}, Ljava/lang/reflect/Constructor;->setAccessible(Z)V
    invoke-virtual {v1}, Landroid/os/HandlerThread;->getLooper()Landroid/os/Looper;
    move-result-object v7
    const/4 v3, 0x2
    new-array v6, v3, [Ljava/lang/Object;
    const/4 v3, 0x0
    aput-object v7, v6, v3
    const/4 v3, 0x1
    aput-object v4, v6, v3
    invoke-virtual {v0, v6}, Ljava/lang/reflect/Constructor;->newInstance([Ljava/lang/Object;)Ljava/lang/Object;
    move-result-object v2
    check-cast v2, Landroid/app/UiAutomation;

    # connect(1): keep the other accessibility services running
    const-class v0, Landroid/app/UiAutomation;
    const-string v3, "connect"
    const/4 v5, 0x1
    new-array v6, v5, [Ljava/lang/Class;
    sget-object v7, Ljava/lang/Integer;->TYPE:Ljava/lang/Class;
    const/4 v5, 0x0
    aput-object v7, v6, v5
    invoke-virtual {v0, v3, v6}, Ljava/lang/Class;->getDeclaredMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v0
    const/4 v5, 0x1
    invoke-virtual {v0, v5}, Ljava/lang/reflect/Method;->setAccessible(Z)V
    new-array v6, v5, [Ljava/lang/Object;
    invoke-static {v5}, Ljava/lang/Integer;->valueOf(I)Ljava/lang/Integer;
    move-result-object v7
    const/4 v3, 0x0
    aput-object v7, v6, v3
    invoke-virtual {v0, v2, v6}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;

    # report view ids (16); leave out views not important for accessibility (clear 2)
    invoke-virtual {v2}, Landroid/app/UiAutomation;->getServiceInfo()Landroid/accessibilityservice/AccessibilityServiceInfo;
    move-result-object v0
    iget v3, v0, Landroid/accessibilityservice/AccessibilityServiceInfo;->flags:I
    or-int/lit8 v3, v3, 0x10
    and-int/lit8 v3, v3, -0x3
    iput v3, v0, Landroid/accessibilityservice/AccessibilityServiceInfo;->flags:I
    invoke-virtual {v2, v0}, Landroid/app/UiAutomation;->setServiceInfo(Landroid/accessibilityservice/AccessibilityServiceInfo;)V

    # the root, waiting up to 2,000 ms for a window
    invoke-static {}, Landroid/os/SystemClock;->uptimeMillis()J
    move-result-wide v10
    const-wide/16 v12, 0x7d0
    add-long/2addr v10, v12

    :wait_root
    invoke-virtual {v2}, Landroid/app/UiAutomation;->getRootInActiveWindow()Landroid/view/accessibility/AccessibilityNodeInfo;
    move-result-object v9
    if-nez v9, :have_root
    invoke-static {}, Landroid/os/SystemClock;->uptimeMillis()J
    move-result-wide v12
    cmp-long v3, v12, v10
    if-gez v3, :no_root
    const-wide/16 v12, 0x64
    invoke-static {v12, v13}, Landroid/os/SystemClock;->sleep(J)V
    goto :wait_root

    :no_root
    new-instance v0, Ljava/lang/IllegalStateException;
    invoke-direct {v0}, Ljava/lang/IllegalStateException;-><init>()V
    throw v0

    :have_root
    new-instance v14, Ljava/io/StringWriter;
    invoke-direct {v14}, Ljava/io/StringWriter;-><init>()V
    invoke-static {}, Landroid/util/Xml;->newSerializer()Lorg/xmlpull/v1/XmlSerializer;
    move-result-object v15
    invoke-interface {v15, v14}, Lorg/xmlpull/v1/XmlSerializer;->setOutput(Ljava/io/Writer;)V
    const-string v0, "UTF-8"
    const/4 v3, 0x1
    invoke-static {v3}, Ljava/lang/Boolean;->valueOf(Z)Ljava/lang/Boolean;
    move-result-object v3
    invoke-interface {v15, v0, v3}, Lorg/xmlpull/v1/XmlSerializer;->startDocument(Ljava/lang/String;Ljava/lang/Boolean;)V
    const-string v0, ""
    const-string v3, "hierarchy"
    invoke-interface {v15, v0, v3}, Lorg/xmlpull/v1/XmlSerializer;->startTag(Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    invoke-static {}, Landroid/os/SystemClock;->uptimeMillis()J
    move-result-wide v10
    const-wide/16 v12, 0xfa0
    add-long/2addr v10, v12
    sput-wide v10, Lcom/mavrikon/accessibility/Snapshot;->deadline:J

    const/4 v3, 0x0
    invoke-static {v9, v15, v3}, Lcom/mavrikon/accessibility/Snapshot;->visit(Landroid/view/accessibility/AccessibilityNodeInfo;Lorg/xmlpull/v1/XmlSerializer;I)V
    # after a failed visit the handler recycles the root, as v9 still holds it
    invoke-virtual {v9}, Landroid/view/accessibility/AccessibilityNodeInfo;->recycle()V
    const/4 v9, 0x0

    const-string v0, ""
    const-string v3, "hierarchy"
    invoke-interface {v15, v0, v3}, Lorg/xmlpull/v1/XmlSerializer;->endTag(Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;
    invoke-interface {v15}, Lorg/xmlpull/v1/XmlSerializer;->endDocument()V

    invoke-virtual {v14}, Ljava/io/StringWriter;->toString()Ljava/lang/String;
    move-result-object v0
    invoke-virtual {v0}, Ljava/lang/String;->length()I
    move-result v3
    const/high16 v5, 0x200000
    if-gt v3, v5, :too_long

    sget-object v5, Ljava/lang/System;->out:Ljava/io/PrintStream;
    invoke-virtual {v5, v0}, Ljava/io/PrintStream;->print(Ljava/lang/String;)V
    invoke-virtual {v5}, Ljava/io/PrintStream;->flush()V
    goto :printed

    :too_long
    new-instance v0, Ljava/lang/IllegalStateException;
    invoke-direct {v0}, Ljava/lang/IllegalStateException;-><init>()V
    throw v0
    :try_end
    .catch Ljava/lang/Throwable; {:try_start .. :try_end} :failed

    :printed
    const/4 v3, 0x0
    goto :cleanup

    :failed
    move-exception v0
    if-eqz v9, :root_released
    :recycle_start
    invoke-virtual {v9}, Landroid/view/accessibility/AccessibilityNodeInfo;->recycle()V
    :recycle_end
    .catchall {:recycle_start .. :recycle_end} :root_released

    :root_released
    sget-object v5, Ljava/lang/System;->err:Ljava/io/PrintStream;
    const-string v0, "Mavrikon accessibility capture unavailable"
    invoke-virtual {v5, v0}, Ljava/io/PrintStream;->println(Ljava/lang/String;)V
    invoke-virtual {v5}, Ljava/io/PrintStream;->flush()V
    const/4 v3, 0x1

    :cleanup
    if-eqz v2, :disconnected
    :disconnect_start
    const-class v0, Landroid/app/UiAutomation;
    const-string v5, "disconnect"
    const/4 v6, 0x0
    new-array v7, v6, [Ljava/lang/Class;
    invoke-virtual {v0, v5, v7}, Ljava/lang/Class;->getDeclaredMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v0
    const/4 v6, 0x1
    invoke-virtual {v0, v6}, Ljava/lang/reflect/Method;->setAccessible(Z)V
    const/4 v6, 0x0
    new-array v7, v6, [Ljava/lang/Object;
    invoke-virtual {v0, v2, v7}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;
    :disconnect_end
    .catchall {:disconnect_start .. :disconnect_end} :disconnected

    :disconnected
    invoke-virtual {v1}, Landroid/os/HandlerThread;->quitSafely()Z
    invoke-static {v3}, Ljava/lang/System;->exit(I)V
    return-void
.end method


# Writes one node and its visible descendants.
.method private static visit(Landroid/view/accessibility/AccessibilityNodeInfo;Lorg/xmlpull/v1/XmlSerializer;I)V
    .registers 12
    .annotation system Ldalvik/annotation/Throws;
        value = {
            Ljava/lang/IllegalStateException;
        }
    .end annotation

    sget v0, Lcom/mavrikon/accessibility/Snapshot;->nodes:I
    add-int/lit8 v0, v0, 0x1
    sput v0, Lcom/mavrikon/accessibility/Snapshot;->nodes:I
    const/16 v1, 0x4e20
    if-gt v0, v1, :limit
    const/16 v1, 0x80
    if-gt p2, v1, :limit
    invoke-static {}, Landroid/os/SystemClock;->uptimeMillis()J
    move-result-wide v2
    sget-wide v4, Lcom/mavrikon/accessibility/Snapshot;->deadline:J
    cmp-long v0, v2, v4
    if-gtz v0, :limit

    new-instance v0, Landroid/graphics/Rect;
    invoke-direct {v0}, Landroid/graphics/Rect;-><init>()V
    invoke-virtual {p0, v0}, Landroid/view/accessibility/AccessibilityNodeInfo;->getBoundsInScreen(Landroid/graphics/Rect;)V

    const-string v1, ""
    const-string v2, "node"
    invoke-interface {p1, v1, v2}, Lorg/xmlpull/v1/XmlSerializer;->startTag(Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    invoke-virtual {p0}, Landroid/view/accessibility/AccessibilityNodeInfo;->getText()Ljava/lang/CharSequence;
    move-result-object v3
    invoke-static {v3}, Lcom/mavrikon/accessibility/Snapshot;->clean(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v3
    const-string v2, "text"
    invoke-interface {p1, v1, v2, v3}, Lorg/xmlpull/v1/XmlSerializer;->attribute(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    invoke-virtual {p0}, Landroid/view/accessibility/AccessibilityNodeInfo;->getContentDescription()Ljava/lang/CharSequence;
    move-result-object v3
    invoke-static {v3}, Lcom/mavrikon/accessibility/Snapshot;->clean(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v3
    const-string v2, "content-desc"
    invoke-interface {p1, v1, v2, v3}, Lorg/xmlpull/v1/XmlSerializer;->attribute(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    invoke-virtual {p0}, Landroid/view/accessibility/AccessibilityNodeInfo;->getClassName()Ljava/lang/CharSequence;
    move-result-object v3
    invoke-static {v3}, Lcom/mavrikon/accessibility/Snapshot;->clean(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v3
    const-string v2, "class"
    invoke-interface {p1, v1, v2, v3}, Lorg/xmlpull/v1/XmlSerializer;->attribute(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    invoke-virtual {p0}, Landroid/view/accessibility/AccessibilityNodeInfo;->isEnabled()Z
    move-result v3
    invoke-static {v3}, Ljava/lang/String;->valueOf(Z)Ljava/lang/String;
    move-result-object v3
    const-string v2, "enabled"
    invoke-interface {p1, v1, v2, v3}, Lorg/xmlpull/v1/XmlSerializer;->attribute(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    invoke-virtual {p0}, Landroid/view/accessibility/AccessibilityNodeInfo;->isClickable()Z
    move-result v3
    invoke-static {v3}, Ljava/lang/String;->valueOf(Z)Ljava/lang/String;
    move-result-object v3
    const-string v2, "clickable"
    invoke-interface {p1, v1, v2, v3}, Lorg/xmlpull/v1/XmlSerializer;->attribute(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    # "[left,top][right,bottom]"
    new-instance v3, Ljava/lang/StringBuilder;
    invoke-direct {v3}, Ljava/lang/StringBuilder;-><init>()V
    const-string v4, "["
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    iget v4, v0, Landroid/graphics/Rect;->left:I
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v4, ","
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    iget v4, v0, Landroid/graphics/Rect;->top:I
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v4, "]["
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    iget v4, v0, Landroid/graphics/Rect;->right:I
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v4, ","
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    iget v4, v0, Landroid/graphics/Rect;->bottom:I
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v4, "]"
    invoke-virtual {v3, v4}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {v3}, Ljava/lang/StringBuilder;->toString()Ljava/lang/String;
    move-result-object v3
    const-string v2, "bounds"
    invoke-interface {p1, v1, v2, v3}, Lorg/xmlpull/v1/XmlSerializer;->attribute(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;

    # children in order; the count is asked again before each one
    const/4 v5, 0x0

    :next_child
    invoke-virtual {p0}, Landroid/view/accessibility/AccessibilityNodeInfo;->getChildCount()I
    move-result v6
    if-ge v5, v6, :children_done
    invoke-virtual {p0, v5}, Landroid/view/accessibility/AccessibilityNodeInfo;->getChild(I)Landroid/view/accessibility/AccessibilityNodeInfo;
    move-result-object v7
    if-eqz v7, :advance

    :child_start
    invoke-virtual {v7}, Landroid/view/accessibility/AccessibilityNodeInfo;->isVisibleToUser()Z
    move-result v8
    if-eqz v8, :child_done
    add-int/lit8 v8, p2, 0x1
    invoke-static {v7, p1, v8}, Lcom/mavrikon/accessibility/Snapshot;->visit(Landroid/view/accessibility/AccessibilityNodeInfo;Lorg/xmlpull/v1/XmlSerializer;I)V
    :child_end
    .catchall {:child_start .. :child_end} :child_failed

    :child_done
    invoke-virtual {v7}, Landroid/view/accessibility/AccessibilityNodeInfo;->recycle()V

    :advance
    add-int/lit8 v5, v5, 0x1
    goto :next_child

    :child_failed
    move-exception v0
    invoke-virtual {v7}, Landroid/view/accessibility/AccessibilityNodeInfo;->recycle()V
    throw v0

    :children_done
    const-string v2, "node"
    invoke-interface {p1, v1, v2}, Lorg/xmlpull/v1/XmlSerializer;->endTag(Ljava/lang/String;Ljava/lang/String;)Lorg/xmlpull/v1/XmlSerializer;
    return-void

    :limit
    new-instance v0, Ljava/lang/IllegalStateException;
    invoke-direct {v0}, Ljava/lang/IllegalStateException;-><init>()V
    throw v0
.end method


# The characters XML 1.0 allows, at most 4,096 UTF-16 units (one more when the last
# character needs two).
.method private static clean(Ljava/lang/CharSequence;)Ljava/lang/String;
    .registers 8

    if-nez p0, :have_text
    const-string v0, ""
    return-object v0

    :have_text
    invoke-interface {p0}, Ljava/lang/CharSequence;->toString()Ljava/lang/String;
    move-result-object v0
    new-instance v1, Ljava/lang/StringBuilder;
    invoke-direct {v1}, Ljava/lang/StringBuilder;-><init>()V
    invoke-virtual {v0}, Ljava/lang/String;->length()I
    move-result v2
    const/4 v3, 0x0

    :next
    if-ge v3, v2, :done
    invoke-virtual {v1}, Ljava/lang/StringBuilder;->length()I
    move-result v4
    const/16 v5, 0x1000
    if-ge v4, v5, :done
    invoke-virtual {v0, v3}, Ljava/lang/String;->codePointAt(I)I
    move-result v4
    invoke-static {v4}, Ljava/lang/Character;->charCount(I)I
    move-result v5
    add-int/2addr v3, v5

    const/16 v5, 0x9
    if-eq v4, v5, :keep
    const/16 v5, 0xa
    if-eq v4, v5, :keep
    const/16 v5, 0xd
    if-eq v4, v5, :keep
    const/16 v5, 0x20
    if-lt v4, v5, :next
    const v5, 0xd7ff
    if-le v4, v5, :keep
    const v5, 0xe000
    if-lt v4, v5, :next
    const v5, 0xfffd
    if-le v4, v5, :keep
    const/high16 v5, 0x10000
    if-lt v4, v5, :next

    :keep
    invoke-virtual {v1, v4}, Ljava/lang/StringBuilder;->appendCodePoint(I)Ljava/lang/StringBuilder;
    goto :next

    :done
    invoke-virtual {v1}, Ljava/lang/StringBuilder;->toString()Ljava/lang/String;
    move-result-object v0
    return-object v0
.end method
