/*
 * Small programs of the kind ES5 code is made of, the subject of the ES5
 * grammar's benchmark rows (bench/es5.peg): modules in closures, prototypes,
 * callbacks, object literals, regular expressions and loops.
 */

// A tiny element builder: el('ul', {class: 'list'}, el('li', null, 'one')).
function el(tag, attributes) {
  var node = { tag: tag, attributes: {}, children: [] }, name, i, child;
  for (name in attributes) {
    if (attributes.hasOwnProperty(name)) node.attributes[name] = String(attributes[name]);
  }
  for (i = 2; i < arguments.length; i++) {
    child = arguments[i];
    if (child == null || child === false) continue;
    node.children.push(typeof child === 'object' ? child : { text: String(child) });
  }
  return node;
}

function toHTML(node) {
  if (node.text !== undefined) return Template.escape(node.text);
  var attrs = '', name;
  for (name in node.attributes) {
    attrs += ' ' + name + '="' + Template.escape(node.attributes[name]) + '"';
  }
  return '<' + node.tag + attrs + '>' + node.children.map(toHTML).join('') + '</' + node.tag + '>';
}

// A memo of a function of one argument, with a size limit.
function memo(fn, limit) {
  var cache = {}, keys = [];
  limit = limit || 100;
  return function (arg) {
    var key = typeof arg + ':' + arg;
    if (cache.hasOwnProperty(key)) return cache[key];
    if (keys.length >= limit) delete cache[keys.shift()];
    keys.push(key);
    return (cache[key] = fn.call(this, arg));
  };
}

var fib = memo(function (n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }, 50);

// Query strings, both ways, with repeated keys as arrays.
var query = {
  parse: function (text) {
    var result = {}, pairs, i, pair, key, value;
    text = text.replace(/^[?#]/, '');
    if (!text) return result;
    pairs = text.split('&');
    for (i = 0; i < pairs.length; i++) {
      pair = pairs[i].split('=');
      key = decodeURIComponent(pair[0].replace(/\+/g, ' '));
      value = pair.length > 1 ? decodeURIComponent(pair.slice(1).join('=').replace(/\+/g, ' ')) : '';
      if (result.hasOwnProperty(key)) {
        if (!(result[key] instanceof Array)) result[key] = [result[key]];
        result[key].push(value);
      } else {
        result[key] = value;
      }
    }
    return result;
  },

  stringify: function (object) {
    var out = [], key, values, j;
    for (key in object) {
      if (!object.hasOwnProperty(key)) continue;
      values = object[key] instanceof Array ? object[key] : [object[key]];
      for (j = 0; j < values.length; j++) {
        out.push(encodeURIComponent(key) + '=' + encodeURIComponent(values[j] == null ? '' : values[j]));
      }
    }
    return out.length ? '?' + out.join('&') : '';
  }
};

// An event emitter with once() and removal while emitting.
var Emitter = (function () {
  'use strict';

  function Emitter() {
    this._handlers = {};
  }

  Emitter.prototype.on = function (name, fn, context) {
    var list = this._handlers[name] || (this._handlers[name] = []);
    list.push({ fn: fn, context: context || this, once: false });
    return this;
  };

  Emitter.prototype.once = function (name, fn, context) {
    this.on(name, fn, context);
    var list = this._handlers[name];
    list[list.length - 1].once = true;
    return this;
  };

  Emitter.prototype.off = function (name, fn) {
    var list = this._handlers[name], i;
    if (!list) return this;
    for (i = list.length - 1; i >= 0; i--) {
      if (!fn || list[i].fn === fn) list.splice(i, 1);
    }
    return this;
  };

  Emitter.prototype.emit = function (name) {
    var list = (this._handlers[name] || []).slice(0),
        args = Array.prototype.slice.call(arguments, 1),
        i, h;
    for (i = 0; i < list.length; i++) {
      h = list[i];
      if (h.once) this.off(name, h.fn);
      h.fn.apply(h.context, args);
    }
    return list.length > 0;
  };

  return Emitter;
}());

// A template engine: {{name}}, {{#list}}...{{/list}} and escaping.
var Template = (function () {
  var entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function escape(text) {
    return String(text).replace(/[&<>"']/g, function (c) { return entities[c]; });
  }

  function lookup(scope, path) {
    var parts = path.split('.'), value = scope, i;
    for (i = 0; i < parts.length && value != null; i++) {
      value = value[parts[i]];
    }
    return value == null ? '' : value;
  }

  function render(source, scope) {
    return source.replace(/\{\{#(\w+)\}\}([\s\S]*?)\{\{\/\1\}\}/g, function (all, name, body) {
      var items = lookup(scope, name), out = [], i;
      if (Object.prototype.toString.call(items) !== '[object Array]') {
        return items ? render(body, scope) : '';
      }
      for (i = 0; i < items.length; i++) {
        out.push(render(body, typeof items[i] === 'object' ? items[i] : { '.': items[i] }));
      }
      return out.join('');
    }).replace(/\{\{(\{?)\s*([\w.]+)\s*\}?\}\}/g, function (all, raw, name) {
      var value = name === '.' ? scope['.'] : lookup(scope, name);
      return raw ? String(value) : escape(value);
    });
  }

  return { render: render, escape: escape };
}());

// A queue of tasks run a few at a time, with retries.
function TaskQueue(concurrency, retries) {
  this.concurrency = concurrency > 0 ? concurrency : 1;
  this.retries = retries === undefined ? 2 : retries;
  this.waiting = [];
  this.running = 0;
  this.done = 0;
  this.failed = [];
}

TaskQueue.prototype = {
  constructor: TaskQueue,

  push: function (task, label) {
    this.waiting.push({ task: task, label: label || 'task ' + (this.waiting.length + 1), tries: 0 });
    this.next();
    return this;
  },

  next: function () {
    var self = this, item;
    while (this.running < this.concurrency && this.waiting.length) {
      item = this.waiting.shift();
      this.running++;
      (function (item) {
        item.tries++;
        item.task(function (error) {
          self.running--;
          if (error && item.tries <= self.retries) {
            self.waiting.unshift(item);
          } else if (error) {
            self.failed.push({ label: item.label, error: error });
          } else {
            self.done++;
          }
          self.next();
        });
      }(item));
    }
  },

  get idle() {
    return this.running === 0 && this.waiting.length === 0;
  }
};

// Dates written as the user asked: yyyy-MM-dd HH:mm and friends.
var formatDate = (function () {
  var months = ['January', 'February', 'March', 'April', 'May', 'June', 'July',
                'August', 'September', 'October', 'November', 'December'];

  function pad(n, width) {
    var s = '' + n;
    while (s.length < (width || 2)) s = '0' + s;
    return s;
  }

  return function (date, format) {
    var parts = {
      yyyy: date.getFullYear(),
      MMMM: months[date.getMonth()],
      MM: pad(date.getMonth() + 1),
      dd: pad(date.getDate()),
      HH: pad(date.getHours()),
      mm: pad(date.getMinutes()),
      ss: pad(date.getSeconds()),
      SSS: pad(date.getMilliseconds(), 3)
    };
    return format.replace(/yyyy|MMMM|MM|dd|HH|mm|ss|SSS/g, function (key) {
      return parts[key];
    });
  };
}());

// Matrices as arrays of rows.
var Matrix = {
  identity: function (n) {
    var rows = [], i, j;
    for (i = 0; i < n; i++) {
      rows[i] = [];
      for (j = 0; j < n; j++) rows[i][j] = i === j ? 1 : 0;
    }
    return rows;
  },

  multiply: function (a, b) {
    var rows = a.length, cols = b[0].length, inner = b.length, out = [], i, j, k, sum;
    if (a[0].length !== inner) throw new Error('cannot multiply ' + rows + 'x' + a[0].length +
                                                ' by ' + inner + 'x' + cols);
    for (i = 0; i < rows; i++) {
      out[i] = [];
      for (j = 0; j < cols; j++) {
        for (sum = 0, k = 0; k < inner; k++) sum += a[i][k] * b[k][j];
        out[i][j] = Math.round(sum * 1e6) / 1e6;
      }
    }
    return out;
  },

  transpose: function (m) {
    return m[0].map(function (_, j) {
      return m.map(function (row) { return row[j]; });
    });
  }
};

// Putting it together: a report of the queue's work, rendered.
(function (global) {
  var events = new Emitter(),
      queue = new TaskQueue(2, 1),
      started = new Date(2020, 0, 31, 9, 5, 7),
      results = [];

  events.on('result', function (label, value) {
    results.push({ label: label, value: value, at: formatDate(started, 'HH:mm:ss') });
  });

  for (var n = 1; n <= 6; n++) {
    queue.push((function (n) {
      return function (callback) {
        var value = Matrix.multiply(Matrix.identity(n), [[n]].concat([]).length === 1 ?
                                    Matrix.identity(n) : [[0]]);
        events.emit('result', 'matrix ' + n, value.length);
        callback(n % 5 === 0 && !value ? new Error('odd') : null);
      };
    }(n)), 'identity of ' + n);
  }

  var page = el('div', { 'class': 'report', id: 'r' + started.getTime() },
    el('h1', null, 'Report of ' + formatDate(started, 'dd MMMM yyyy')),
    el('ul', null, results.length ? el('li', null, results.length + ' results') : null),
    queue.failed.length > 0 && el('p', { 'class': 'error' }, queue.failed.length + ' failed'));

  global.report = {
    html: toHTML(page),
    text: Template.render('{{#items}}{{label}} = {{value}} at {{at}}\n{{/items}}', { items: results }),
    link: 'report' + query.stringify({ from: formatDate(started, 'yyyy-MM-dd'), tag: ['a', 'b'] })
  };

  switch (typeof global.console) {
    case 'object':
      if (global.console && typeof global.console.log === 'function') {
        global.console.log(global.report.text);
      }
      break;
    case 'undefined':
    default:
      break;
  }
}(typeof window !== 'undefined' ? window : this));

// Numbers in words, up to the millions, as on cheques.
var inWords = (function () {
  var ones = ['', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten',
              'eleven', 'twelve', 'thirteen', 'fourteen', 'fifteen', 'sixteen', 'seventeen',
              'eighteen', 'nineteen'],
      tens = ['', '', 'twenty', 'thirty', 'forty', 'fifty', 'sixty', 'seventy', 'eighty', 'ninety'];

  function below1000(n) {
    var words = [];
    if (n >= 100) {
      words.push(ones[Math.floor(n / 100)], 'hundred');
      n %= 100;
    }
    if (n >= 20) {
      words.push(tens[Math.floor(n / 10)] + (n % 10 ? '-' + ones[n % 10] : ''));
    } else if (n > 0) {
      words.push(ones[n]);
    }
    return words.join(' ');
  }

  return function inWords(n) {
    if (n === 0) return 'zero';
    if (n < 0) return 'minus ' + inWords(-n);
    var millions = Math.floor(n / 1e6), thousands = Math.floor(n / 1000) % 1000, rest = n % 1000;
    return [millions ? below1000(millions) + ' million' : '',
            thousands ? below1000(thousands) + ' thousand' : '',
            below1000(rest)].join(' ').replace(/\s+/g, ' ').replace(/^\s|\s$/g, '');
  };
}());
